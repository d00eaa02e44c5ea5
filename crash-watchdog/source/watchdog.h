// The crash watchdog: waits for the desktop client's process to end, then
// starts the client once more with " --crashed" appended to its command line,
// unless the client's pid file names the watched process (a clean exit).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "qv/platform/process.h"

namespace qv::watchdog {

// Exit codes of the program.
inline constexpr int kExitDone = 0;          // no arguments, or the client was started again
inline constexpr int kExitNotRestarted = 1;  // the pid file names the watched process
inline constexpr int kExitStartFailed = 1;   // the client could not be started again
inline constexpr int kExitBadArguments = 1;  // one or two arguments instead of three

inline constexpr int kArgumentCount = 3;
inline constexpr std::chrono::milliseconds kPollPeriod = std::chrono::seconds(1);
inline constexpr char kCrashedFlag[] = " --crashed";
inline constexpr std::size_t kPidLineLimit = 4096;  // characters of the pid file's first line read
// Written once, with a line end, to the standard error stream.
inline constexpr char kIdNotANumberNotice[] =
    "crash-watchdog: the watched process id is not a number or is 0, so the client cannot be seen to end; "
    "waiting without restarting it";

// Waits between two tests of the watched process. The program sleeps
// (SleepFor); tests give their own to count the polls.
using Pause = std::function<void(std::chrono::milliseconds period)>;
void SleepFor(std::chrono::milliseconds period);

// Reads a decimal int at the start of text: leading white space and one sign
// allowed, reading stops at the first non-digit. No digits, or a number
// outside the range of int, gives 0.
int ParseLeadingInt(const std::string& text);

// The watched process id as the program reads its first argument: nothing
// when the text has no digits where ParseLeadingInt looks for them or its
// number is 0 (the client's original platform read both as 0, the idle
// process, which never ends); otherwise ParseLeadingInt's value (0 for a
// number beyond int, which names no process).
std::optional<int> ReadWatchedId(const std::string& text);

class Watchdog {
 public:
  Watchdog(int app_pid, std::string app_path, std::string pid_path,
           std::string proc_root = qv::platform::kProcRoot);

  // 1 while the watched process runs. A listing that fails also gives 1: the
  // client may still run, and a second client must never be started beside it.
  int isProcessAlive() const;

  // The number on the pid file's first line, or 0 (missing, empty, not numeric).
  int getPid() const;

  // Decides and restarts; returns the program's exit code.
  int startApp() const;

  // Tests the process at once, then after each pause of kPollPeriod, until it
  // has gone; then startApp.
  int Run(const Pause& pause = SleepFor) const;

 private:
  const int app_pid;
  const std::string app_path;
  const std::string pid_path;
  const std::string proc_root_;
};

// Without a process to watch: says so once on `notices`, then pauses for
// kPollPeriod after kPollPeriod for as long as the system runs. It never
// returns (unless `pause` throws), and nothing is ever started.
[[noreturn]] void WaitWithoutWatching(std::ostream& notices, const Pause& pause = SleepFor);

// The program: argv as given to main; notices go to `notices` (the
// program's standard error stream when not given).
int RunMain(int argc, const char* const* argv, std::ostream& notices, const Pause& pause = SleepFor);
int RunMain(int argc, const char* const* argv);

}  // namespace qv::watchdog
