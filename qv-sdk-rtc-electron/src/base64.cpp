#include "base64.h"

#include <array>
#include <cstring>

namespace lumora_addon {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value, so that three input bytes
// take two lookups.
struct PairTable {
  std::array<char, 4096 * 2> chars{};
  constexpr PairTable() {
    for (size_t v = 0; v < 4096; ++v) {
      chars[2 * v] = kAlphabet[v >> 6];
      chars[2 * v + 1] = kAlphabet[v & 63];
    }
  }
};
constexpr PairTable kPairs;

inline void PutPair(char* out, uint32_t twelve_bits) {
  std::memcpy(out, &kPairs.chars[2 * twelve_bits], 2);
}

}  // namespace

void Base64EncodeTo(const uint8_t* bytes, size_t length, char* out) {
  size_t i = 0;
  // Twelve input bytes to sixteen characters per step: four independent groups.
  for (; i + 12 <= length; i += 12, out += 16) {
    for (int g = 0; g < 4; ++g) {
      const uint8_t* p = bytes + i + 3 * g;
      const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
      PutPair(out + 4 * g, v >> 12);
      PutPair(out + 4 * g + 2, v & 0xfff);
    }
  }
  for (; i + 3 <= length; i += 3, out += 4) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    PutPair(out, v >> 12);
    PutPair(out + 2, v & 0xfff);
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
