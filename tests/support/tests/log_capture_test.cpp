/*
 * Checks that a LogCapture tied to a named logger records what the QV_LOG macros write there, and
 * lets go of the logger when it is destroyed. The capture has to exist before the lines are
 * logged. Each test uses its own logger name, so a level or sink set in one does not reach
 * another.
 */
#include "qv/test_support/log_capture.h"

#include <gtest/gtest.h>

#include <thread>

#include "utils/spdlog/logger_helper.h"

namespace {

using namespace std::chrono_literals;

TEST(LogCaptureTest, RecordsFormattedLines) {
  qv::test_support::LogCapture capture("capture|trans");
  QV_LOG_INFO("capture|trans", "token={}", "abc");
  QV_LOG_VERBOSE("capture|trans", "v");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("][capture|trans]["), std::string::npos);
  // The match stops at the colon after the file name, so moving the log call to another line does
  // not break the test.
  EXPECT_NE(lines[0].find("][info] : token=abc [log_capture_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].back(), ']');
  EXPECT_TRUE(capture.Contains("token=abc"));
  EXPECT_EQ(capture.Count("] : "), 2u);
  EXPECT_EQ(capture.Text(), lines[0] + "\n" + lines[1]);
  capture.Clear();
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(LogCaptureTest, DetachesOnDestruction) {
  {
    qv::test_support::LogCapture capture("capture-detach");
    QV_LOG_INFO("capture-detach", "one");
    EXPECT_EQ(capture.Lines().size(), 1u);
  }
  EXPECT_EQ(qv_framework::CountLoggerSinks("capture-detach", qv_framework::LogSinkKind::kExtra), 0u);
}

TEST(LogCaptureTest, EmptyLevelLeavesLevelAlone) {
  qv_framework::SetLoggerLevel("capture-level", "error");
  qv::test_support::LogCapture capture("capture-level", "");
  QV_LOG_INFO("capture-level", "filtered");
  QV_LOG_ERROR("capture-level", "kept");
  EXPECT_FALSE(capture.Contains("filtered"));
  EXPECT_TRUE(capture.Contains("kept"));
}

TEST(LogCaptureTest, WaitForLineFromAnotherThread) {
  qv::test_support::LogCapture capture("capture-wait");
  // Nothing has been logged yet, so this wait has to run out. The writer starts only afterwards,
  // which keeps its line from arriving early.
  EXPECT_FALSE(capture.WaitFor("late", 20ms));
  std::thread writer([] { QV_LOG_WARN("capture-wait", "late line"); });
  EXPECT_TRUE(capture.WaitFor("late", 10s));
  writer.join();
}

}  // namespace
