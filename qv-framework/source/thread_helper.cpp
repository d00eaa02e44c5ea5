/*
 * Names the calling thread with its id appended and reads names back through the platform layer.
 */
#include "utils/thread_helper.h"

#include "qv/platform/thread.h"

namespace qv_framework {

uint32_t GetThreadIdNumber() { return qv::platform::CurrentThreadId(); }

// Keeps threads that share a name apart: "worker" and 42 give "worker.42".
std::string ThreadDescription(const std::string& name, uint32_t thread_id) {
  return name + "." + std::to_string(thread_id);
}

void SetCurrentThreadName(const std::string& name) {
  qv::platform::SetCurrentThreadName(ThreadDescription(name, GetThreadIdNumber()));
}

std::string GetCurrentThreadName() { return qv::platform::CurrentThreadName(); }

}  // namespace qv_framework
