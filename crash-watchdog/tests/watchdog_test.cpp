#include <gtest/gtest.h>

#include <climits>

#include "../../qv-platform/tests/child_helpers.h"
#include "watchdog.h"

namespace {

using qv::test::TempDir;
using qv::watchdog::ParseLeadingInt;
using qv::watchdog::Watchdog;

TEST(WatchdogParseTest, LeadingIntTable) {
  const struct {
    const char* text;
    int value;
  } cases[] = {
      {"1234", 1234},
      {"  1234 words", 1234},
      {"\t42", 42},
      {"+7", 7},
      {"-12", -12},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"- 5", 0},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"2147483648", 0},  // beyond int: not a process id
      {"-2147483649", 0},
      {"4294967297", 0},  // would wrap to 1 in 32 bits
      {"99999999999999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLeadingInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(WatchdogPidFileTest, FirstLineOnly) {
  TempDir dir;
  const struct {
    const char* content;
    int value;
  } cases[] = {
      {"  1234 and more words\n5678\n", 1234},
      {"\n1234\n", 0},
      {"", 0},
      {"not a number\n", 0},
      {"4321", 4321},
      {"99999999999\n", 0},
      {"-3\n", -3},
  };
  const std::string path = dir.File("app.pid");
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.content;
    EXPECT_EQ(Watchdog(1, "x", path).getPid(), c.value) << '"' << c.content << '"';
  }
  EXPECT_EQ(Watchdog(1, "x", dir.File("missing.pid")).getPid(), 0);
  EXPECT_EQ(Watchdog(1, "x", "/dev/zero").getPid(), 0);  // endless, no line end: bounded read
  EXPECT_EQ(Watchdog(1, "x", dir.path()).getPid(), 0);  // a directory cannot be read as text
}

TEST(WatchdogAliveTest, FailedListingCountsAsAlive) {
  TempDir dir;
  // A listing that cannot be taken says nothing about the client, which may
  // still run: it must not be taken as gone.
  EXPECT_EQ(Watchdog(getpid(), "x", "p", dir.File("no-proc")).isProcessAlive(), 1);
  EXPECT_EQ(Watchdog(getpid(), "x", "p").isProcessAlive(), 1);
  EXPECT_EQ(Watchdog(0, "x", "p").isProcessAlive(), 0);
}

TEST(WatchdogStartTest, PidFileNamingTheClientStartsNothing) {
  TempDir dir;
  const std::string pid_file = dir.File("app.pid");
  std::ofstream(pid_file) << "777\n";
  // The command would fail to start; exit code 1 either way, but nothing may be tried.
  const std::string marker = dir.File("started");
  EXPECT_EQ(Watchdog(777, "touch \"" + marker + "\"", pid_file).startApp(), qv::watchdog::kExitNotRestarted);
  EXPECT_FALSE(qv::test::Exists(marker));
}

TEST(WatchdogMainTest, ArgumentCounts) {
  const char* none[] = {"crash-watchdog"};
  const char* one[] = {"crash-watchdog", "123"};
  const char* two[] = {"crash-watchdog", "123", "client"};
  EXPECT_EQ(qv::watchdog::RunMain(1, none), qv::watchdog::kExitDone);
  EXPECT_EQ(qv::watchdog::RunMain(2, one), qv::watchdog::kExitBadArguments);
  EXPECT_EQ(qv::watchdog::RunMain(3, two), qv::watchdog::kExitBadArguments);
}

}  // namespace
