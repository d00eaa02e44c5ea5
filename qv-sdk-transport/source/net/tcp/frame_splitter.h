// Cuts the incoming byte stream of an access-server connection into frames:
// a base-128 varint length (at most five bytes) and that many payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct evbuffer;

namespace qv_transport_sdk {

enum class PrefixParse {
  kOk,          // *value and *prefix_length are set
  kIncomplete,  // the bytes end inside the prefix: wait for more
  kMalformed,   // a fifth byte still has the continuation bit
};

// Reads a 32-bit varint length prefix from data[0..size); least significant
// seven-bit group first; bits above 32 are dropped.
PrefixParse ParseVarint32Prefix(const uint8_t* data, size_t size, uint32_t* value, size_t* prefix_length);

enum class SplitResult {
  kNeedMore,  // every complete frame was delivered; the rest waits for bytes
  kStopped,   // a malformed prefix or a length above kMaxFrameLength: stop reading
  kPaused,    // deliver asked to stop; the rest stays in input
};

// Removes every complete frame from the head of input, in order, and hands
// each (prefix included) to deliver. Copies at most ten bytes to read a
// prefix, and each frame once into its own vector.
SplitResult SplitFrames(evbuffer* input, const std::function<void(std::vector<char>&)>& deliver);
// The same, stopping after a frame for which deliver returns false.
SplitResult SplitFramesWhile(evbuffer* input, const std::function<bool(std::vector<char>&)>& deliver);

}  // namespace qv_transport_sdk
