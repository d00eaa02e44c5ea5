#include "frame_drop_count.h"

#include <gtest/gtest.h>

namespace lumora_addon {
namespace {

TEST(FrameDropCount, ALineForTheFirstDropThenAtMostOneASecondWithTheTotal) {
  FrameDropCount count;
  EXPECT_EQ(count.Add(0, 5000), 0u);   // nothing dropped, nothing to say
  EXPECT_EQ(count.Add(2, 5000), 2u);   // the first drop is logged
  EXPECT_EQ(count.Add(1, 5400), 0u);   // within the second: counted only
  EXPECT_EQ(count.Add(3, 5999), 0u);
  EXPECT_EQ(count.Add(1, 6000), 7u);   // a second later: the total
  EXPECT_EQ(count.Add(1, 6001), 0u);
  EXPECT_EQ(count.total(), 8u);
}

TEST(FrameDropCount, ANegativeClockStillLogsTheFirstDrop) {
  FrameDropCount count;
  EXPECT_EQ(count.Add(1, -5), 1u);
}

}  // namespace
}  // namespace lumora_addon
