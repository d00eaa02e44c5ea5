#include "qv/platform/guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

std::string Bytes(const qv::platform::Guid& g) {
  return std::string(reinterpret_cast<const char*>(&g), sizeof(g));
}

TEST(GuidTest, CarriesVersionFourAndVariantBits) {
  for (int i = 0; i < 64; ++i) {
    const auto g = qv::platform::NewGuid();
    EXPECT_EQ(g.data3 >> 12, 4);
    EXPECT_EQ(g.data4[0] & 0xC0, 0x80);
  }
}

TEST(GuidTest, ManyGuidsAreDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(Bytes(qv::platform::NewGuid()));
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(GuidTest, FillRandomFillsLargeBuffers) {
  unsigned char a[4096] = {};
  unsigned char b[4096] = {};
  ASSERT_TRUE(qv::platform::FillRandom(a, sizeof(a)));
  ASSERT_TRUE(qv::platform::FillRandom(b, sizeof(b)));
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
}

}  // namespace
