#pragma once
// Thread names and thread ids.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::platform {

// The kernel keeps at most 15 bytes of a thread's name (plus its terminator).
constexpr size_t kMaxKernelThreadNameBytes = 15;

// Operating-system id of the calling thread (gettid), the id the logs print.
uint32_t CurrentThreadId();

// Names the calling thread. The kernel gets the name cut to 15 bytes (never
// inside a UTF-8 character); the full name is kept for CurrentThreadName.
// Returns false when the kernel refused the name.
bool SetCurrentThreadName(const std::string& name);

// The full name given to SetCurrentThreadName on this thread, or the kernel's
// name of the thread when it was never set here.
std::string CurrentThreadName();

// The name as the kernel holds it for the calling thread.
std::string KernelThreadName();

// Cuts `name` to at most `max_bytes` bytes without splitting a UTF-8 character.
std::string CutThreadName(const std::string& name, size_t max_bytes = kMaxKernelThreadNameBytes);

}  // namespace qv::platform
