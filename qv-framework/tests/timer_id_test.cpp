#include <gtest/gtest.h>

#include "utils/timer_server.h"

namespace {

// Ids come from one process-wide counter starting at 1 (this program makes no
// other timers).
TEST(TimerIdTest, FirstIdIsOneAndServersShareTheCounter) {
  qv_framework::TimerServer a;
  qv_framework::TimerServer b;
  EXPECT_EQ(a.AddTimer(600000, [] {}, false), 1);
  EXPECT_EQ(b.AddTimer(600000, [] {}, false), 2);
  EXPECT_EQ(b.AddTimer(0, [] {}, true), qv_framework::kInvalidTimerId);  // refused, uses no id
  EXPECT_EQ(a.AddTimer(600000, [] {}, true), 3);
}

}  // namespace
