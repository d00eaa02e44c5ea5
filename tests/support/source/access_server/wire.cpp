/*
 * Reads and writes base-128 varints, picks the message type out of a payload's first bytes and
 * inflates zlib data under a size limit. The functions share no state. The two readers differ in
 * how they treat short input: ReadPrefix reports it as a case of its own, so a caller can wait for
 * more bytes, while ReadVarint simply fails.
 */
#include "access_server/wire.h"

#include <zlib.h>

#include <cstring>

namespace qv::test_support::wire {

// Low seven bits come first: AC 02 gives 0x2C + (2 << 7) = 300 with prefix_bytes 2. The outputs
// are written only on kOk.
PrefixResult ReadPrefix(const uint8_t* data, size_t size, uint32_t* value, size_t* prefix_bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < kMaxPrefixBytes; ++i) {
    if (i == size) return PrefixResult::kIncomplete;
    v |= static_cast<uint64_t>(data[i] & 0x7F) << (7 * i);
    if ((data[i] & 0x80) == 0) {
      // Five groups hold 35 bits, so a complete prefix can still exceed 32.
      if (v > UINT32_MAX) return PrefixResult::kMalformed;
      *value = static_cast<uint32_t>(v);
      *prefix_bytes = i + 1;
      return PrefixResult::kOk;
    }
  }
  return PrefixResult::kMalformed;
}

namespace {

bool ReadVarint(const uint8_t* data, size_t size, size_t* at, uint64_t* value) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && *at < size; shift += 7) {
    const uint8_t byte = data[(*at)++];
    v |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *value = v;
      return true;
    }
  }
  return false;
}

}  // namespace

// Nested lengths are not checked against size; header_length is read just to step over it.
bool PeekMsgType(const uint8_t* payload, size_t size, uint32_t* msg_type) {
  constexpr uint64_t kHeaderTag = (1 << 3) | 2;   // field 1, length-delimited
  constexpr uint64_t kMsgTypeTag = (1 << 3) | 0;  // field 1, varint
  size_t at = 0;
  uint64_t tag = 0;
  uint64_t header_length = 0;
  if (!ReadVarint(payload, size, &at, &tag) || tag != kHeaderTag) return false;
  if (!ReadVarint(payload, size, &at, &header_length)) return false;
  uint64_t value = 0;
  if (!ReadVarint(payload, size, &at, &tag) || tag != kMsgTypeTag) return false;
  if (!ReadVarint(payload, size, &at, &value) || value > UINT32_MAX) return false;
  *msg_type = static_cast<uint32_t>(value);
  return true;
}

std::string Varint(uint32_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

bool Inflate(const std::string& in, size_t limit, std::string* out) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out->clear();
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out->append(chunk, sizeof(chunk) - zs.avail_out);
    if (out->size() > limit) {
      rc = Z_MEM_ERROR;
      break;
    }
    // A full chunk may leave output pending inside zlib, so only spare room together with no input
    // proves truncation.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_DATA_ERROR;  // input ended inside the stream
      break;
    }
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace qv::test_support::wire
