/*
 * Checks the watchdog's parsing, pid-file reading, liveness test and main loop inside the test
 * process, without running the watchdog program. Input comes from temporary directories, and a
 * hand-written process tree passed as the proc root lets a test decide when the watched process
 * ends. The injected pause callback counts polls, changes that tree between two polls, and throws
 * to leave a wait that would otherwise never return. Where nothing may be started, the client
 * command is a touch of a marker file, whose absence is then checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "../../qv-platform/tests/child_helpers.h"
#include "watchdog.h"

namespace {

using qv::test::TempDir;
using qv::watchdog::ParseLeadingInt;
using qv::watchdog::Watchdog;

// The two values just past int fail at the last range check: 2147483648 gets through the digit
// loop, which allows INT_MAX + 1 so that -2147483648 can be read. Longer numbers stop inside the
// loop, before the 64-bit accumulator could overflow.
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

// Zero and "beyond int" must stay apart: "0" gives no id, while "4294967297" gives 0. Leading
// zeros are skipped to tell them apart: "000x" reaches x and is none, "007" reaches 7 and is read
// as 7.
TEST(WatchdogParseTest, WatchedIdThatIsNotANumberIsNone) {
  const struct {
    const char* text;
    std::optional<int> id;
  } cases[] = {
      {"1234", 1234}, {"  42 words", 42}, {"-7", -7},       {"+7", 7},          {"0", std::nullopt},
      {"-0", std::nullopt}, {"000x", std::nullopt}, {"007", 7}, {"12abc", 12},  {"4294967297", 0},  {"abc", std::nullopt}, {"", std::nullopt},
      {"-", std::nullopt}, {"+x12", std::nullopt}, {"- 5", std::nullopt}, {"pid=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::watchdog::ReadWatchedId(c.text), c.id) << '"' << c.text << '"';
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
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // getPid opens the path.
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
  // No process is listed under id 0, so it counts as gone at once; this is why RunMain has to sort
  // out such ids before it polls.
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

// A process listing of one process, in a tree of our own.
class FakeProcessList {
 public:
  // The directory has to exist before SetState, since opening an ofstream creates the file but not
  // its parents.
  explicit FakeProcessList(const TempDir& dir, pid_t pid) : root_(dir.File("proc")), pid_(pid) {
    std::filesystem::create_directories(root_ + "/" + std::to_string(pid_));
    SetState('S');
  }
  // Rewrites the whole stat line, for example "4242 (client) Z 1 1 1"; the next poll sees the new
  // state, and Z (a zombie) counts as gone.
  void SetState(char state) {
    std::ofstream(root_ + "/" + std::to_string(pid_) + "/stat", std::ios::trunc)
        << pid_ << " (client) " << state << " 1 1 1\n";
  }
  const std::string& root() const { return root_; }

 private:
  const std::string root_;
  const pid_t pid_;
};

// Ends a wait that never ends by itself.
struct PausesUsedUp : std::runtime_error {
  PausesUsedUp() : std::runtime_error("pauses used up") {}
};

// With alive_polls 3 the state turns to Z inside the third pause, so the fourth test finds the
// process gone and three pauses are recorded. With 0 it is Z before Run starts, and no pause may
// happen.
TEST(WatchdogRunTest, TestsAtOnceThenOncePerSecond) {
  constexpr pid_t kClient = 4242;
  for (int alive_polls : {0, 1, 3}) {
    SCOPED_TRACE(alive_polls);
    TempDir dir;
    FakeProcessList proc(dir, kClient);
    const std::string pid_file = dir.File("app.pid");
    std::ofstream(pid_file) << kClient << "\n";  // a clean exit: nothing is started
    if (alive_polls == 0) proc.SetState('Z');
    std::vector<std::chrono::milliseconds> pauses;
    const Watchdog watchdog(kClient, "x", pid_file, proc.root());
    const int code = watchdog.Run([&](std::chrono::milliseconds period) {
      pauses.push_back(period);
      // Thrown through Run, this turns a missed end into a failed test instead of an endless loop.
      if (pauses.size() > 10) throw PausesUsedUp();  // the end was missed
      if (static_cast<int>(pauses.size()) == alive_polls) proc.SetState('Z');
    });
    EXPECT_EQ(code, qv::watchdog::kExitNotRestarted);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(alive_polls, std::chrono::seconds(1)));
  }
}

// Only a lower bound is checked, because a sleep may last longer than asked on a busy machine.
TEST(WatchdogRunTest, TheProgramsPauseSleepsTheWholePeriod) {
  const auto start = std::chrono::steady_clock::now();
  qv::watchdog::SleepFor(std::chrono::seconds(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(WatchdogMainTest, IdThatIsNotANumberWaitsWithoutStartingAnything) {
  TempDir dir;
  const std::string pid_file = dir.File("app.pid");
  // 777 differs from 0, so an id wrongly read as 0 would count as gone, pass the pid-file check
  // and run the touch command.
  std::ofstream(pid_file) << "777\n";
  const std::string marker = dir.File("started");
  const std::string client = "touch \"" + marker + "\"";
  const char* argv[] = {"crash-watchdog", "not-a-pid", client.c_str(), pid_file.c_str()};
  std::ostringstream notices;
  std::vector<std::chrono::milliseconds> pauses;
  EXPECT_THROW(qv::watchdog::RunMain(4, argv, notices,
                                     [&](std::chrono::milliseconds period) {
                                       pauses.push_back(period);
                                       if (pauses.size() == 5) throw PausesUsedUp();
                                     }),
               PausesUsedUp);
  // Comparing the whole text also catches a notice repeated at each of the five pauses.
  EXPECT_EQ(notices.str(), std::string(qv::watchdog::kIdNotANumberNotice) + "\n");
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(5, std::chrono::seconds(1)));
  EXPECT_FALSE(qv::test::Exists(marker));
}

// argc includes the program name, so 3 means two arguments, one short of kArgumentCount. Each of
// these calls returns before any polling, so the overload with the real one-second sleep can be
// used.
TEST(WatchdogMainTest, ArgumentCounts) {
  const char* none[] = {"crash-watchdog"};
  const char* one[] = {"crash-watchdog", "123"};
  const char* two[] = {"crash-watchdog", "123", "client"};
  EXPECT_EQ(qv::watchdog::RunMain(1, none), qv::watchdog::kExitDone);
  EXPECT_EQ(qv::watchdog::RunMain(2, one), qv::watchdog::kExitBadArguments);
  EXPECT_EQ(qv::watchdog::RunMain(3, two), qv::watchdog::kExitBadArguments);
}

}  // namespace
