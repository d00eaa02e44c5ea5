#include "watchdog.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <thread>
#include <utility>

namespace qv::watchdog {

using qv::platform::ProcessResult;
using qv::platform::ProcessState;

namespace {

// Where the digits of a leading int begin: after white space and one sign.
std::size_t DigitsStart(const std::string& text, bool* negative) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  *negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    *negative = text[i] == '-';
    ++i;
  }
  return i;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void SleepFor(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }

int ParseLeadingInt(const std::string& text) {
  bool negative = false;
  std::size_t i = DigitsStart(text, &negative);
  // Accumulated in a wider type and checked at each digit, so no input overflows.
  std::int64_t value = 0;
  bool any = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    any = true;
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<std::int64_t>(INT_MAX) + 1) return 0;
  }
  if (!any) return 0;
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}

std::optional<int> ReadWatchedId(const std::string& text) {
  bool negative = false;
  const std::size_t start = DigitsStart(text, &negative);
  if (start >= text.size() || !IsDigit(text[start])) return std::nullopt;
  // A 0 that is written as one (not one ParseLeadingInt gives for a number
  // beyond int, which names no process).
  std::size_t end = start;
  while (end < text.size() && text[end] == '0') ++end;
  if (end == text.size() || !IsDigit(text[end])) return std::nullopt;
  return ParseLeadingInt(text);
}

Watchdog::Watchdog(int app_pid, std::string app_path, std::string pid_path, std::string proc_root)
    : app_pid(app_pid),
      app_path(std::move(app_path)),
      pid_path(std::move(pid_path)),
      proc_root_(std::move(proc_root)) {}

int Watchdog::isProcessAlive() const {
  return qv::platform::QueryProcess(static_cast<pid_t>(app_pid), proc_root_) == ProcessState::kGone ? 0 : 1;
}

int Watchdog::getPid() const {
  std::ifstream in(pid_path);
  if (!in) return 0;
  // Only the start of the first line can hold the number; reading is bounded
  // so a path to an endless file (a device, say) cannot stall the restart.
  std::string line;
  char c;
  while (line.size() < kPidLineLimit && in.get(c) && c != '\n') line.push_back(c);
  return ParseLeadingInt(line);
}

int Watchdog::startApp() const {
  if (getPid() == app_pid) return kExitNotRestarted;
  const std::string command_line = app_path + kCrashedFlag;
  if (qv::platform::StartProcess(command_line) != ProcessResult::kOk) return kExitStartFailed;
  // The new client is not watched: a client is restarted at most once.
  return kExitDone;
}

int Watchdog::Run(const Pause& pause) const {
  while (isProcessAlive() == 1) pause(kPollPeriod);
  return startApp();
}

void WaitWithoutWatching(std::ostream& notices, const Pause& pause) {
  notices << kIdNotANumberNotice << std::endl;
  for (;;) pause(kPollPeriod);
}

int RunMain(int argc, const char* const* argv, std::ostream& notices, const Pause& pause) {
  if (argc <= 1) return kExitDone;
  if (argc - 1 < kArgumentCount) return kExitBadArguments;
  const std::optional<int> app_pid = ReadWatchedId(argv[1]);
  // Read as 0 here, such an id would name no process listed and so count as
  // gone at once: a client that still runs would be started a second time.
  if (!app_pid) WaitWithoutWatching(notices, pause);
  const Watchdog watchdog(*app_pid, argv[2], argv[3]);
  return watchdog.Run(pause);
}

int RunMain(int argc, const char* const* argv) { return RunMain(argc, argv, std::cerr); }

}  // namespace qv::watchdog
