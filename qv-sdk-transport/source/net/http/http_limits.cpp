/*
 * Turns on libevent's pthread locking once per process and holds SIGPIPE back on one thread. The
 * constructor blocks the signal and notes whether it was blocked already; the destructor then
 * drains what is pending and unblocks, or leaves both alone.
 */
#include "net/http/http_limits.h"

#include <event2/thread.h>

#include <csignal>
#include <ctime>
#include <mutex>

namespace qv_transport_sdk {

void EnableHttpLibeventThreads() {
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_pthreads(); });
}

ScopedSigPipeBlock::ScopedSigPipeBlock() {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  was_blocked_ = sigismember(&old, SIGPIPE) == 1;
}

ScopedSigPipeBlock::~ScopedSigPipeBlock() {
  if (was_blocked_) return;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const timespec no_wait{0, 0};
  while (sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
  }
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

}  // namespace qv_transport_sdk
