#include "net/http/http_limits.h"

#include <event2/thread.h>

#include <mutex>

namespace qv_transport_sdk {

void EnableLibeventThreads() {
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_pthreads(); });
}

}  // namespace qv_transport_sdk
