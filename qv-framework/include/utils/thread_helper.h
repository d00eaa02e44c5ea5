#pragma once
// Thread ids and names.

#include <cstdint>
#include <string>

namespace qv_framework {

// Operating-system id of the calling thread (the id the logs print).
uint32_t GetThreadIdNumber();

// Names the calling thread "<name>.<thread id>", e.g. "trans_tcp.4711". The
// kernel keeps the first 15 bytes; the full text is returned by
// GetCurrentThreadName.
void SetCurrentThreadName(const std::string& name);

// The full description last given to the calling thread.
std::string GetCurrentThreadName();

// The description SetCurrentThreadName gives for `name` and `thread_id`.
std::string ThreadDescription(const std::string& name, uint32_t thread_id);

}  // namespace qv_framework

using qv_framework::GetThreadIdNumber;
using qv_framework::SetCurrentThreadName;
