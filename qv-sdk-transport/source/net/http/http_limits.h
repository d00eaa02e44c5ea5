// Bounds on what a server may send back, so that a hostile or broken peer
// cannot make either HTTP client hold unbounded memory.
#pragma once

#include <cstddef>

namespace qv_transport_sdk {

constexpr size_t kMaxResponseHeadersSize = 64 * 1024;
constexpr size_t kMaxResponseBodySize = 8 * 1024 * 1024;

// Makes libevent's locking real so that event_active from another thread is
// safe (Cancel, CancelRequest, loop breaks). Idempotent.
void EnableLibeventThreads();

}  // namespace qv_transport_sdk
