// Text from outside (a peer's reply bodies, addresses and status messages, an
// engine's or a caller's texts), made safe for one log line: control characters
// escaped so that no line can be forged, and the length bounded so that nobody
// outside can fill the disk through the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv_framework {

// Bytes of a peer's text that a log line shows; the rest is summarised by
// its length.
constexpr size_t kLogPeerTextMax = 512;

// `text` with CR, LF and tab as "\r", "\n", "\t" and every other control
// character (and DEL) as "\xNN"; when longer than `max` bytes, only its first
// `max` bytes, followed by "...(<length> bytes)".
std::string PeerText(std::string_view text, size_t max = kLogPeerTextMax);

// `text` as it is when at most `max` bytes long; otherwise its first `max`
// bytes followed by "...(<length> bytes)". For texts kept or handed on whole
// (an error list), where a peer must not decide their size.
std::string BoundedText(std::string_view text, size_t max);

}  // namespace qv_framework
