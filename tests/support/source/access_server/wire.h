// The server's own reading of the frame format, kept apart from the client
// library so that tests compare two independent implementations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::test_support::wire {

constexpr size_t kMaxPrefixBytes = 5;

enum class PrefixResult { kOk, kIncomplete, kMalformed };

// Reads a base-128 length prefix from data[0..size).
PrefixResult ReadPrefix(const uint8_t* data, size_t size, uint32_t* value, size_t* prefix_bytes);

std::string Varint(uint32_t value);

// The message type (header field 1) of a serialised comm::MsgLite whose
// header comes first, read from its first bytes without parsing the rest.
// False when those bytes do not show it.
bool PeekMsgType(const uint8_t* payload, size_t size, uint32_t* msg_type);

// zlib (RFC 1950) stream to bytes; false when the stream is bad or would
// inflate beyond limit.
bool Inflate(const std::string& in, size_t limit, std::string* out);

}  // namespace qv::test_support::wire
