#include "local_frame_buffer.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace lumora_addon {
namespace {

VideoFrameEvent Frame(int32_t number, size_t bytes = 0) {
  VideoFrameEvent e;
  e.frameNumber = number;
  e.data.assign(bytes, 'x');
  return e;
}

std::vector<int32_t> TakeAll(LocalFrameBuffer& b) {
  std::vector<int32_t> numbers;
  VideoFrameEvent e;
  while (b.Take(&e)) numbers.push_back(e.frameNumber);
  return numbers;
}

TEST(LocalFrameBuffer, KeepsOrderAndStampsConsecutiveSequenceNumbers) {
  LocalFrameBuffer b(60, 1 << 20);
  EXPECT_EQ(b.Put(Frame(1, 100)), 0u);
  EXPECT_EQ(b.Put(Frame(2, 100)), 0u);
  EXPECT_EQ(b.Size(), 2u);
  VideoFrameEvent one, two;
  ASSERT_TRUE(b.Take(&one));
  ASSERT_TRUE(b.Take(&two));
  EXPECT_EQ(one.frameNumber, 1);
  EXPECT_EQ(two.frameNumber, 2);
  EXPECT_EQ(two.seq, one.seq + 1);
  EXPECT_EQ(two.data.size(), 100u);  // the text came along whole
  EXPECT_FALSE(b.Take(&one));
  EXPECT_EQ(b.Bytes(), 0u);
}

struct BoundCase {
  const char* name;
  size_t max_frames;
  size_t max_bytes;
  std::vector<size_t> sizes;      // data bytes of frames 1, 2, ...
  std::vector<uint64_t> dropped;  // by each put
  std::vector<int32_t> kept;
};

// Cases show by name in test listings.
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class LocalFrameBufferBounds : public testing::TestWithParam<BoundCase> {};

TEST_P(LocalFrameBufferBounds, DropsTheOldestAndKeepsTheNewest) {
  const BoundCase& c = GetParam();
  LocalFrameBuffer b(c.max_frames, c.max_bytes);
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    EXPECT_EQ(b.Put(Frame(static_cast<int32_t>(i + 1), c.sizes[i])), c.dropped[i]) << c.name << ", frame " << i + 1;
    EXPECT_TRUE(b.Bytes() <= c.max_bytes || b.Size() == 1) << c.name;
  }
  EXPECT_EQ(TakeAll(b), c.kept) << c.name;
}

constexpr size_t kKiB = 1024;
// Room for three frames of 1 KiB of data.
const size_t kThree = 3 * LocalFrameBuffer::BytesOf(Frame(0, kKiB));

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFrameBufferBounds,
    testing::Values(BoundCase{"frames", 3, 1 << 20, {0, 0, 0, 0, 0}, {0, 0, 0, 1, 1}, {3, 4, 5}},
                    BoundCase{"bytes", 60, kThree, {kKiB, kKiB, kKiB, kKiB}, {0, 0, 0, 1}, {2, 3, 4}},
                    BoundCase{"one large frame pushes out several", 60, kThree, {kKiB, kKiB, kKiB, 2 * kKiB},
                              {0, 0, 0, 2}, {3, 4}},
                    BoundCase{"a frame alone above the bound still waits", 60, kThree, {kKiB, 10 * kKiB, kKiB},
                              {0, 1, 1}, {3}}),
    [](const testing::TestParamInfo<BoundCase>& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace lumora_addon
