/*
 * Checks how a budget of log lines per second answers to times the test passes in, so no case
 * sleeps or reads a clock.
 */
#include "utils/log_budget.h"

#include <gtest/gtest.h>

namespace {

using qv_framework::LogBudget;

// One line after another at the given times: whether each may be written
// and which summary comes with it.
TEST(LogBudgetTest, LinesWithinTheBudgetAndTheRestSummarised) {
  // With two lines a second, those at 1002 and 1999 are held back, and the line at 2000 is written
  // with a summary of 2. The one held at 2600 is reported only at 5000, by the next line that may
  // be written.
  LogBudget budget(2);
  struct Step {
    int64_t at_ms;
    bool written;
    uint64_t summary;
  } steps[] = {
      {1000, true, 0},  {1001, true, 0},  {1002, false, 0}, {1999, false, 0},
      {2000, true, 2},  {2500, true, 0},  {2600, false, 0}, {5000, true, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    // Starting from 99 shows that Take sets the count on each call, to 0 when there is nothing to
    // report.
    uint64_t suppressed = 99;
    EXPECT_EQ(budget.Take(s.at_ms, &suppressed), s.written);
    EXPECT_EQ(suppressed, s.summary);
  }
}

TEST(LogBudgetTest, HeldLinesAreGivenWhenTheirSecondEndsOrAllAtOnce) {
  LogBudget budget(1);
  uint64_t suppressed = 0;
  EXPECT_FALSE(budget.HoldsLines());
  EXPECT_TRUE(budget.Take(0, &suppressed));
  EXPECT_FALSE(budget.HoldsLines());
  EXPECT_FALSE(budget.Take(10, &suppressed));
  EXPECT_FALSE(budget.Take(20, &suppressed));
  EXPECT_TRUE(budget.HoldsLines());
  EXPECT_EQ(budget.TakeSuppressed(500), 0u);  // their second goes on
  EXPECT_EQ(budget.TakeSuppressed(1000), 2u);
  EXPECT_FALSE(budget.HoldsLines());
  EXPECT_EQ(budget.TakeSuppressed(3000), 0u);

  EXPECT_TRUE(budget.Take(3000, &suppressed));
  EXPECT_FALSE(budget.Take(3001, &suppressed));
  EXPECT_EQ(budget.TakeAllSuppressed(), 1u);
  EXPECT_FALSE(budget.HoldsLines());
  EXPECT_EQ(budget.TakeAllSuppressed(), 0u);
}

// A budget of 0 acts as 1.
TEST(LogBudgetTest, ABudgetOfNoLinesStillWritesOne) {
  LogBudget budget(0);
  uint64_t suppressed = 0;
  EXPECT_TRUE(budget.Take(0, &suppressed));
  EXPECT_FALSE(budget.Take(1, &suppressed));
}

}  // namespace
