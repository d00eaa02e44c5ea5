// Bounds on what a server may send back, so that a hostile or broken peer
// cannot make either HTTP client hold unbounded memory.
#pragma once

#include <cstddef>

namespace qv_transport_sdk {

constexpr size_t kMaxResponseHeadersSize = 64 * 1024;
constexpr size_t kMaxResponseBodySize = 8 * 1024 * 1024;

// Makes libevent's locking real so that event_active from another thread is
// safe (Cancel, CancelRequest, loop breaks). Idempotent.
void EnableHttpLibeventThreads();

// Keeps SIGPIPE blocked on the calling thread for the object's life, so a
// write to a connection the peer closed fails with EPIPE instead of ending
// the process; a SIGPIPE raised meanwhile is consumed before the old mask
// returns.
class ScopedSigPipeBlock {
 public:
  ScopedSigPipeBlock();
  ~ScopedSigPipeBlock();
  ScopedSigPipeBlock(const ScopedSigPipeBlock&) = delete;
  ScopedSigPipeBlock& operator=(const ScopedSigPipeBlock&) = delete;

 private:
  bool was_blocked_ = false;
};

}  // namespace qv_transport_sdk
