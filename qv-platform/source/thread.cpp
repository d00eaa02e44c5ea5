/*
 * Names the current thread and reads its name and id. The full name lives in thread-local storage,
 * because the kernel keeps only a short one.
 */
#include "qv/platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::platform {

namespace {
thread_local std::string t_full_name;
thread_local bool t_named = false;
constexpr size_t kKernelNameBuffer = 16;
}  // namespace

uint32_t CurrentThreadId() {
  return static_cast<uint32_t>(::syscall(SYS_gettid));
}

std::string CutThreadName(const std::string& name, size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  // For the bytes C3 A9 and a limit of 1, name[1] is a continuation byte, so the cut moves to 0.
  size_t cut = max_bytes;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

bool SetCurrentThreadName(const std::string& name) {
  t_full_name = name;
  t_named = true;
  // The kernel name ends at the first zero byte; t_full_name keeps the whole string.
  const std::string kernel_name = CutThreadName(name.substr(0, name.find('\0')));
  return pthread_setname_np(pthread_self(), kernel_name.c_str()) == 0;
}

std::string KernelThreadName() {
  char buffer[kKernelNameBuffer] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) != 0) return std::string();
  return std::string(buffer);
}

std::string CurrentThreadName() {
  // The flag tells a thread given an empty name from one never named here.
  return t_named ? t_full_name : KernelThreadName();
}

}  // namespace qv::platform
