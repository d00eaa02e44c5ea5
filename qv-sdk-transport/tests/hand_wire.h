// Protobuf wire bytes written and read by hand, for tests that must not share
// the generated code with the code they test: a field is its key (field
// number << 3 | wire type) followed by a varint or by a length and the bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace hand_wire {

enum WireType : uint32_t { kVarint = 0, kLength = 2 };

inline std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

inline std::string Key(uint32_t field, WireType type) { return Varint(field << 3 | type); }

// A varint field: uint32, and int64 as its 64-bit two's complement.
inline std::string Num(uint32_t field, uint64_t value) { return Key(field, kVarint) + Varint(value); }
// A negative int32 or int64 as Num and Packed take it.
constexpr uint64_t AsVarint(int64_t v) { return static_cast<uint64_t>(v); }

// A string, bytes or sub-message field.
inline std::string Len(uint32_t field, const std::string& bytes) {
  return Key(field, kLength) + Varint(bytes.size()) + bytes;
}

// A packed repeated varint field.
inline std::string Packed(uint32_t field, const std::vector<uint64_t>& values) {
  std::string run;
  for (uint64_t v : values) run += Varint(v);
  return Len(field, run);
}

// The frame form: the byte count as a varint, then the bytes.
inline std::string Prefixed(const std::string& bytes) { return Varint(bytes.size()) + bytes; }

inline std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  return out;
}

// One field as read from the bytes.
struct Field {
  uint32_t number = 0;
  uint32_t type = 0;
  uint64_t value = 0;  // varint fields
  std::string bytes;   // length-delimited fields
};

inline bool ReadVarint(std::string_view in, size_t* at, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift < 64 && *at < in.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(in[(*at)++]);
    *value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Every field of one message in the order written; false for bytes that are
// not varint and length-delimited fields.
inline bool ReadFields(std::string_view in, std::vector<Field>* out) {
  out->clear();
  size_t at = 0;
  while (at < in.size()) {
    uint64_t key = 0;
    if (!ReadVarint(in, &at, &key) || (key >> 3) == 0) return false;
    Field f;
    f.number = static_cast<uint32_t>(key >> 3);
    f.type = static_cast<uint32_t>(key & 7);
    if (f.type == kVarint) {
      if (!ReadVarint(in, &at, &f.value)) return false;
    } else if (f.type == kLength) {
      uint64_t size = 0;
      if (!ReadVarint(in, &at, &size) || size > in.size() - at) return false;
      f.bytes.assign(in.substr(at, size));
      at += size;
    } else {
      return false;
    }
    out->push_back(std::move(f));
  }
  return true;
}

// The payload of a frame (prefix removed); false when the prefix does not
// match the length.
inline bool Unprefix(std::string_view frame, std::string* payload) {
  size_t at = 0;
  uint64_t size = 0;
  if (!ReadVarint(frame, &at, &size) || size != frame.size() - at) return false;
  payload->assign(frame.substr(at));
  return true;
}

// The field numbers in the order written.
inline std::vector<uint32_t> Numbers(const std::vector<Field>& fields) {
  std::vector<uint32_t> out;
  for (const Field& f : fields) out.push_back(f.number);
  return out;
}

inline const Field* Find(const std::vector<Field>& fields, uint32_t number) {
  for (const Field& f : fields) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

}  // namespace hand_wire
