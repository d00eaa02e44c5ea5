/*
 * Checks Base64Encode in three ways: against fixed input and output pairs, against an input built
 * to produce the whole alphabet, and against a slow bit-by-bit encoder for lengths 0 to 100. A
 * last test covers the optional prefix and empty input.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace lumora_addon {
namespace {

// Bit by bit, as the standard describes it: the reference for the table-driven encoder.
std::string SlowBase64(const std::vector<uint8_t>& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t bits = 0;
  uint32_t acc = 0;
  for (uint8_t b : bytes) {
    // Only the low bits of acc still matter; older ones are shifted out at the top. At most 4 bits
    // are left over from earlier bytes, so no more than 12 are pending here.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      out += abc[(acc >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  // The 2 or 4 bits left over are filled with zeros on the right. For "f" (01100110) the loop
  // emits 011001, Z, and leaves 10, which becomes 100000, g; padding then makes it Zg==.
  if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

std::string Encode(const std::string& text) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(Base64, Rfc4648TestVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : vectors) EXPECT_EQ(Encode(in), out) << '"' << in << '"';
}

TEST(Base64, WholeAlphabetAndHighBytes) {
  std::vector<uint8_t> bytes;
  // 0x00 0x10 0x83 ... spells the alphabet in order.
  for (uint32_t v = 0; v < 64; v += 4) {
    // Packs four consecutive 6-bit values into 24 bits: v = 0 gives 0x001083. Sixteen such groups
    // make 48 bytes, which must encode to 64 characters.
    const uint32_t group = (v << 18) | ((v + 1) << 12) | ((v + 2) << 6) | (v + 3);
    bytes.push_back(uint8_t(group >> 16));
    bytes.push_back(uint8_t(group >> 8));
    bytes.push_back(uint8_t(group));
  }
  EXPECT_EQ(Base64Encode(bytes.data(), bytes.size()),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  // These 24 bits split into 63, 63, 63 and 62, so the last two alphabet characters are produced
  // from bytes with the high bit set.
  const uint8_t ff[] = {0xff, 0xff, 0xfe};
  EXPECT_EQ(Base64Encode(ff, 3), "///+");
}

TEST(Base64, EveryLengthMatchesTheBitwiseReference) {
  // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 100; ++n) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = uint8_t(rng());
    const std::string out = Base64Encode(bytes.data(), n);
    ASSERT_EQ(out, SlowBase64(bytes)) << n;
    // 4 characters per started group of 3; ceil(4n/3) of them carry data.
    EXPECT_EQ(out.size(), 4 * ((n + 2) / 3)) << n;
    // One byte in the last group needs two padding characters, two bytes need one. For n = 4 the
    // text has 8 characters, 2 of them padding, and the other 6 equal (16 + 2) / 3.
    const size_t pad = n % 3 == 1 ? 2 : n % 3 == 2 ? 1 : 0;
    EXPECT_EQ(out.size() - pad, (4 * n + 2) / 3) << n;
    EXPECT_EQ(out.find('='), pad ? out.size() - pad : std::string::npos) << n;
  }
}

TEST(Base64, PrefixIsKeptAndTheBufferIsExact) {
  const uint8_t bytes[] = {0x89, 'P', 'N', 'G'};
  // The prefix has 22 characters, not a multiple of 4, so this also shows that padding is worked
  // out from the encoded part alone.
  const std::string out = Base64Encode(bytes, 4, "data:image/png;base64,");
  EXPECT_EQ(out, "data:image/png;base64,iVBORw==");
  EXPECT_EQ(Base64Encode(nullptr, 0, "p"), "p");
}

}  // namespace
}  // namespace lumora_addon
