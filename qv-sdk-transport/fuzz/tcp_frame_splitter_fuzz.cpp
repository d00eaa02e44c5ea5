// The frame splitter fed in chunks of random sizes must cut exactly the
// frames a whole-buffer reading finds, and stop exactly where it stops.
#include <event2/buffer.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "net/tcp/frame_splitter.h"

namespace {

using qv_transport_sdk::PrefixParse;
using qv_transport_sdk::SplitResult;

struct Expected {
  std::vector<std::string> frames;
  bool stopped = false;
};

// A prefix read of its own, so that a fault in the library's parser cannot
// hide behind the same fault in the reference.
PrefixParse ReferencePrefix(const uint8_t* data, size_t size, uint32_t* length, size_t* prefix) {
  uint64_t value = 0;
  for (size_t i = 0; i < 5; ++i) {
    if (i >= size) return PrefixParse::kIncomplete;
    value += static_cast<uint64_t>(data[i] & 0x7F) << (7 * i);
    if (data[i] < 0x80) {
      *length = static_cast<uint32_t>(value & 0xFFFFFFFFu);
      *prefix = i + 1;
      return PrefixParse::kOk;
    }
  }
  return PrefixParse::kMalformed;
}

// Reference reading of a complete byte string.
Expected ReadWhole(const uint8_t* data, size_t size) {
  Expected out;
  size_t at = 0;
  while (at < size) {
    uint32_t length = 0;
    size_t prefix = 0;
    const PrefixParse p = ReferencePrefix(data + at, size - at, &length, &prefix);
    if (p == PrefixParse::kIncomplete) break;
    if (p == PrefixParse::kMalformed || length > qv_transport_sdk::kMaxFrameLength) {
      out.stopped = true;
      break;
    }
    if (size - at < prefix + length) break;
    out.frames.emplace_back(reinterpret_cast<const char*>(data + at), prefix + length);
    at += prefix + length;
  }
  return out;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the chunk sizes; the rest is the stream.
  uint32_t seed = data[0] | 1u;
  const uint8_t* stream = data + 1;
  const size_t stream_size = size - 1;
  const Expected expected = ReadWhole(stream, stream_size);

  evbuffer* input = evbuffer_new();
  std::vector<std::string> frames;
  bool stopped = false;
  size_t at = 0;
  while (at < stream_size && !stopped) {
    seed = seed * 1103515245u + 12345u;
    const size_t chunk = std::min<size_t>(1 + (seed >> 16) % 17, stream_size - at);
    evbuffer_add(input, stream + at, chunk);
    at += chunk;
    const SplitResult r = qv_transport_sdk::SplitFrames(
        input, [&](std::vector<char>& f) { frames.emplace_back(f.begin(), f.end()); });
    stopped = r == SplitResult::kStopped;
  }
  Check(frames == expected.frames);
  Check(stopped == expected.stopped);
  size_t consumed = 0;
  for (const auto& f : frames) consumed += f.size();
  Check(evbuffer_get_length(input) == at - consumed);
  evbuffer_free(input);
  return 0;
}
