#include "base64.h"

#include <array>
#include <cstring>

namespace lumora_addon {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value, so that three input bytes
// take two lookups.
struct PairTable {
  std::array<uint16_t, 4096> pairs{};
  constexpr PairTable() {
    for (size_t v = 0; v < 4096; ++v) {
      // Stored so that the first character comes first in memory (little endian).
      pairs[v] = static_cast<uint16_t>(static_cast<uint8_t>(kAlphabet[v >> 6]) |
                                       (static_cast<uint8_t>(kAlphabet[v & 63]) << 8));
    }
  }
};
constexpr PairTable kPairs;

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

}  // namespace

void Base64EncodeTo(const uint8_t* bytes, size_t length, char* out) {
  size_t i = 0;
  // Six input bytes to eight characters per step, read with one 8-byte load
  // (the last two bytes are read but not used, so the loop stops 2 early).
  for (; i + 8 <= length; i += 6, out += 8) {
    const uint64_t v = LoadBigEndian64(bytes + i);
    const uint64_t chars = uint64_t(kPairs.pairs[(v >> 52) & 0xfff]) |
                           uint64_t(kPairs.pairs[(v >> 40) & 0xfff]) << 16 |
                           uint64_t(kPairs.pairs[(v >> 28) & 0xfff]) << 32 |
                           uint64_t(kPairs.pairs[(v >> 16) & 0xfff]) << 48;
    std::memcpy(out, &chars, sizeof chars);
  }
  for (; i + 3 <= length; i += 3, out += 4) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    const uint32_t chars = uint32_t(kPairs.pairs[v >> 12]) | uint32_t(kPairs.pairs[v & 0xfff]) << 16;
    std::memcpy(out, &chars, sizeof chars);
  }
  const size_t rest = length - i;
  if (rest == 1) {
    const uint32_t v = uint32_t(bytes[i]) << 16;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
  } else if (rest == 2) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = '=';
  }
}

std::string Base64Encode(const uint8_t* bytes, size_t length, const std::string& prefix) {
  std::string out;
  out.resize(prefix.size() + Base64EncodedLength(length));
  std::memcpy(out.data(), prefix.data(), prefix.size());
  Base64EncodeTo(bytes, length, out.data() + prefix.size());
  return out;
}

}  // namespace lumora_addon
