/*
 * Peeks at the head of the buffer, decodes the length prefix, and removes a frame only once all
 * its bytes are there. No state is kept between calls: an unfinished frame stays in the buffer and
 * its prefix is parsed again next time.
 */
#include "net/tcp/frame_splitter.h"

#include <event2/buffer.h>

#include <algorithm>

#include "frame_codec.h"

namespace qv_transport_sdk {

namespace {
constexpr uint8_t kContinuationBit = 0x80;
constexpr uint8_t kGroupBits = 0x7F;
constexpr unsigned kGroupWidth = 7;
constexpr size_t kPeekBytes = 10;
}  // namespace

// Bytes AC 02 give 0x2C + (2 << 7) = 300 with a prefix length of 2. The outputs are written only
// on kOk.
PrefixParse ParseVarint32Prefix(const uint8_t* data, size_t size, uint32_t* value, size_t* prefix_length) {
  uint32_t result = 0;
  for (size_t i = 0; i < kMaxFramePrefixLength; ++i) {
    if (i == size) return PrefixParse::kIncomplete;
    // The fifth group holds bits 28..34: the shift drops those above 32.
    result |= static_cast<uint32_t>(data[i] & kGroupBits) << (kGroupWidth * i);
    if ((data[i] & kContinuationBit) == 0) {
      *value = result;
      *prefix_length = i + 1;
      return PrefixParse::kOk;
    }
  }
  return PrefixParse::kMalformed;
}

// Its wrapper always returns true, so kPaused never comes back from here.
SplitResult SplitFrames(evbuffer* input, const std::function<void(std::vector<char>&)>& deliver) {
  return SplitFramesWhile(input, [&](std::vector<char>& frame) {
    deliver(frame);
    return true;
  });
}

SplitResult SplitFramesWhile(evbuffer* input, const std::function<bool(std::vector<char>&)>& deliver) {
  for (;;) {
    const size_t available = evbuffer_get_length(input);
    if (available == 0) return SplitResult::kNeedMore;
    uint8_t head[kPeekBytes];
    // Copies without draining, so returning early loses nothing.
    const ev_ssize_t copied = evbuffer_copyout(input, head, std::min(available, kPeekBytes));
    if (copied <= 0) return SplitResult::kNeedMore;
    uint32_t length = 0;
    size_t prefix = 0;
    switch (ParseVarint32Prefix(head, static_cast<size_t>(copied), &length, &prefix)) {
      case PrefixParse::kIncomplete:
        return SplitResult::kNeedMore;
      case PrefixParse::kMalformed:
        return SplitResult::kStopped;
      case PrefixParse::kOk:
        break;
    }
    // Refusing oversized lengths bounds what a peer can make us buffer.
    if (length > kMaxFrameLength) return SplitResult::kStopped;
    const size_t total = prefix + length;
    // A length of 300 behind a two-byte prefix waits for 302 bytes; a zero length passes as a
    // frame of its prefix alone.
    if (available < total) return SplitResult::kNeedMore;
    std::vector<char> frame(total);
    evbuffer_remove(input, frame.data(), total);
    // The frame has already left input. On false, input is not touched again, as deliver may have
    // freed its connection.
    if (!deliver(frame)) return SplitResult::kPaused;
  }
}

}  // namespace qv_transport_sdk
