// The watchdog program end to end: a fake client records the arguments it is
// restarted with; the watched process is a child of the test.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>

#include "../../qv-platform/tests/child_helpers.h"
#include "qv/platform/process.h"
#include "watchdog.h"

namespace {

using qv::test::TempDir;
using Args = std::vector<std::string>;

// The client can write its record after the watchdog has exited, so tests wait for the file
// instead of looking once.
constexpr auto kRecordDeadline = std::chrono::seconds(30);
// How long a client that must not start is given to show up anyway.
constexpr auto kNoStartWindow = std::chrono::milliseconds(500);
// Long enough for two polls of the watchdog while the client still runs.
constexpr auto kStillWatchingWindow = std::chrono::milliseconds(2500);

// Adds the quotes only and escapes nothing, so s must not contain quotes itself.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// An argument is stored when its NUL is reached, so empty ones are kept and an unfinished tail is
// dropped: a NUL NUL b NUL gives "a", "", "b".
Args ReadRecord(const std::string& path) {
  const std::string data = qv::test::ReadFile(path);
  Args args;
  std::string cur;
  for (char c : data) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return args;
}

// A process that has ended but is not yet reaped: gone for the watchdog.
class EndedProcess {
 public:
  // The child is left unreaped until the destructor, which keeps its pid from being given to
  // another process while the watchdog looks at it.
  EndedProcess() { pid_ = qv::test::ForkChild([] { return 0; }); }
  ~EndedProcess() { qv::test::WaitForExit(pid_, nullptr); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// A process that runs until Release.
class RunningProcess {
 public:
  RunningProcess() {
    int fds[2];
    // On failure pid_ stays -1, which the test checks for and the destructor skips.
    if (pipe(fds) != 0) return;
    pid_ = qv::test::ForkChild([&] {
      // The child must drop its copy of the write end, or its own read would never see end of
      // file.
      close(fds[1]);
      char c;
      // Blocks until the last write end is closed and read returns 0; an interrupted read is tried
      // again.
      while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
      }
      return 0;
    });
    close(fds[0]);
    release_fd_ = fds[1];
  }
  ~RunningProcess() {
    // Must come before the wait, since the child ends only once the pipe is closed.
    Release();
    if (pid_ > 0) qv::test::WaitForExit(pid_, nullptr);
  }
  void Release() {
    if (release_fd_ >= 0) close(release_fd_);
    // Makes a second call harmless: the destructor calls Release again, and the descriptor's
    // number may by then belong to another file.
    release_fd_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

class WatchdogE2eTest : public ::testing::Test {
 protected:
  pid_t StartWatchdog(const Args& args) {
    Args argv = {QV_WATCHDOG_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = -1;
    // EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns a
    // value. WaitExitCode turns a pid of 0 or less into -1.
    EXPECT_EQ(qv::platform::StartProcessArgs(argv, &pid), qv::platform::ProcessResult::kOk);
    return pid;
  }

  // Started with its standard output and error both going to `output`.
  pid_t StartWatchdogWithOutput(const Args& args, const std::string& output) {
    std::vector<std::string> argv = {QV_WATCHDOG_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
      execv(raw[0], raw.data());
      _exit(127);
    }
    return pid;
  }

  // The watchdog's exit code, or -1 when it did not end within the deadline.
  int RunWatchdog(const Args& args) { return WaitExitCode(StartWatchdog(args)); }

  static int WaitExitCode(pid_t pid) {
    int status = 0;
    if (pid <= 0 || !qv::test::WaitForExit(pid, &status)) return -1;
    // -2 marks an end by a signal. Neither negative value can be mistaken for an exit status,
    // which lies in 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

  bool RecordAppears(const std::string& record, std::chrono::milliseconds within) {
    return qv::test::WaitUntil([&] { return qv::test::Exists(record); }, within);
  }

  // Stays ahead of the paths below: members are initialised in order of declaration, and these are
  // built from it.
  TempDir dir_{"qvwatchdog"};
  const std::string record_ = dir_.File("record");
  const std::string pid_file_ = dir_.File("client.pid");
  const std::string client_ = std::string(QV_FAKE_CLIENT_EXE);
  // The watchdog takes a whole command line, not just a path, so the record file travels inside it
  // as the client's first argument.
  const std::string client_line_ = Quote(client_) + " " + Quote(record_);
};

enum class PidFile { kMissing, kOtherId, kWatchedId, kWatchedIdOnSecondLine, kGarbage };

struct PidFileCase {
  const char* name;
  PidFile pid_file;
  bool restarts;
};

// Found by gtest through the argument's type; failures then show the case's name instead of raw
// bytes.
void PrintTo(const PidFileCase& c, std::ostream* os) { *os << c.name; }

class WatchdogPidFileTest : public WatchdogE2eTest, public ::testing::WithParamInterface<PidFileCase> {};

TEST_P(WatchdogPidFileTest, DecidesByThePidFile) {
  EndedProcess watched;
  const std::string id = std::to_string(watched.pid());
  // Each temporary stream closes its file at the end of its statement, before the watchdog starts.
  // For a watched pid of 500 the first lines read as 501 (other id), 500 (blanks and trailing
  // words are ignored), 0 (empty line) and 0 ("pid=" is no digit); only 500 stops the restart.
  switch (GetParam().pid_file) {
    case PidFile::kMissing: break;
    case PidFile::kOtherId: std::ofstream(pid_file_) << watched.pid() + 1 << "\n"; break;
    case PidFile::kWatchedId: std::ofstream(pid_file_) << "  " << id << " clean exit\n"; break;
    case PidFile::kWatchedIdOnSecondLine: std::ofstream(pid_file_) << "\n" << id << "\n"; break;
    case PidFile::kGarbage: std::ofstream(pid_file_) << "pid=" << id << "\n"; break;
  }
  const int code = RunWatchdog({id, client_line_, pid_file_});
  if (GetParam().restarts) {
    EXPECT_EQ(code, qv::watchdog::kExitDone);
    ASSERT_TRUE(RecordAppears(record_, kRecordDeadline));
    EXPECT_EQ(ReadRecord(record_), (Args{client_, record_, "--crashed"}));
  } else {
    EXPECT_EQ(code, qv::watchdog::kExitNotRestarted);
    EXPECT_FALSE(RecordAppears(record_, kNoStartWindow));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WatchdogPidFileTest,
    ::testing::Values(PidFileCase{"missing", PidFile::kMissing, true},
                      PidFileCase{"other_id", PidFile::kOtherId, true},
                      PidFileCase{"watched_id", PidFile::kWatchedId, false},
                      PidFileCase{"watched_id_on_second_line", PidFile::kWatchedIdOnSecondLine, true},
                      PidFileCase{"not_numeric", PidFile::kGarbage, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatchdogE2eTest, NoRestartWhileTheClientRuns) {
  RunningProcess watched;
  ASSERT_GT(watched.pid(), 0);
  const pid_t watchdog = StartWatchdog({std::to_string(watched.pid()), client_line_, pid_file_});
  ASSERT_GT(watchdog, 0);
  EXPECT_FALSE(RecordAppears(record_, kStillWatchingWindow));
  int status = 0;
  // With WNOHANG, 0 means the child has not ended, and nothing is reaped, so WaitExitCode can
  // still collect it below.
  EXPECT_EQ(waitpid(watchdog, &status, WNOHANG), 0) << "watchdog ended while the client ran";

  watched.Release();  // ends as a zombie: it counts as gone
  EXPECT_EQ(WaitExitCode(watchdog), qv::watchdog::kExitDone);
  ASSERT_TRUE(RecordAppears(record_, kRecordDeadline));
  EXPECT_EQ(ReadRecord(record_), (Args{client_, record_, "--crashed"}));
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A watched id that is not a number, or is 0, names no process that can be
// seen to end: the client may still run, so it is never started a second time. The
// watchdog waits for ever by design; the test ends each one by its pid.
TEST_F(WatchdogE2eTest, IdThatIsNotANumberWaitsAndSaysWhyOnce) {
  // A pid file that names some other process: on its own it would restart.
  std::ofstream(pid_file_) << getpid() << "\n";
  struct Run {
    std::string id;
    std::string record;
    std::string output;
    pid_t pid = -1;
  };
  std::vector<Run> runs;
  for (const char* id : {"abc", "", "-", "+x12", "pid=1234", "0", "-00"}) {
    Run run;
    run.id = id;
    run.record = dir_.File("record" + std::to_string(runs.size()));
    run.output = dir_.File("output" + std::to_string(runs.size()));
    const std::string line = Quote(client_) + " " + Quote(run.record);
    run.pid = StartWatchdogWithOutput({run.id, line, pid_file_}, run.output);
    EXPECT_GT(run.pid, 0);
    runs.push_back(run);  // every one started is ended below
  }
  // Two polls and more: a notice per poll would show twice.
  std::this_thread::sleep_for(kStillWatchingWindow);
  for (const Run& run : runs) {
    SCOPED_TRACE("id \"" + run.id + "\"");
    if (run.pid <= 0) continue;
    int status = 0;
    const pid_t ended = waitpid(run.pid, &status, WNOHANG);
    EXPECT_EQ(ended, 0) << "watchdog ended, status " << status;
    if (ended == 0) {
      kill(run.pid, SIGKILL);
      waitpid(run.pid, &status, 0);
    }
    EXPECT_FALSE(qv::test::Exists(run.record)) << "client started";
    const std::string text = qv::test::ReadFile(run.output);
    EXPECT_EQ(CountOf(text, qv::watchdog::kIdNotANumberNotice), 1u) << text;
    EXPECT_EQ(CountOf(text, "\n"), 1u) << text;
  }
}

TEST_F(WatchdogE2eTest, PathsWithSpacesAndQuotedArguments) {
  TempDir spaced("qv watchdog dir");
  const std::string client = spaced.File("fake client");
  {
    // The temporary output stream closes the copy at the end of this statement; Linux refuses to
    // execute a file that is still open for writing.
    std::ofstream(client, std::ios::binary) << std::ifstream(client_, std::ios::binary).rdbuf();
  }
  // A file made by ofstream has no execute permission.
  ASSERT_EQ(chmod(client.c_str(), 0755), 0);
  const std::string record = spaced.File("record file");
  const std::string pid_file = spaced.File("client pid");
  // Without the C++ escapes the tail reads back\\slash \"q\" $HOME;x. The pair of backslashes
  // stays as it is, the escaped quotes become plain ones, and $HOME;x arrives unchanged because no
  // shell expands it.
  const std::string line = Quote(client) + " " + Quote(record) + " plain \"two words\" back\\\\slash \\\"q\\\" $HOME;x";
  EndedProcess watched;
  EXPECT_EQ(RunWatchdog({std::to_string(watched.pid()), line, pid_file}), qv::watchdog::kExitDone);
  ASSERT_TRUE(RecordAppears(record, kRecordDeadline));
  EXPECT_EQ(ReadRecord(record),
            (Args{client, record, "plain", "two words", "back\\\\slash", "\"q\"", "$HOME;x", "--crashed"}));
}

// startApp appends the flag without looking for one already there.
TEST_F(WatchdogE2eTest, CrashedFlagIsAppendedAgain) {
  EndedProcess watched;
  EXPECT_EQ(RunWatchdog({std::to_string(watched.pid()), client_line_ + " --crashed", pid_file_}),
            qv::watchdog::kExitDone);
  ASSERT_TRUE(RecordAppears(record_, kRecordDeadline));
  EXPECT_EQ(ReadRecord(record_), (Args{client_, record_, "--crashed", "--crashed"}));
}

TEST_F(WatchdogE2eTest, ProgramThatDoesNotExistExitsOne) {
  EndedProcess watched;
  const std::string line = Quote(dir_.File("no such client")) + " " + Quote(record_);
  EXPECT_EQ(RunWatchdog({std::to_string(watched.pid()), line, pid_file_}), qv::watchdog::kExitStartFailed);
  // The command line is then only " --crashed". No pid file exists here, so the 1 comes from the
  // failed start and not from a matching pid.
  EXPECT_EQ(RunWatchdog({std::to_string(watched.pid()), "", pid_file_}), qv::watchdog::kExitStartFailed);
}

TEST_F(WatchdogE2eTest, PidTooLargeForAnIntIsNoProcess) {
  // Cut to 32 bits this would be 1, a process that never ends.
  std::ofstream(pid_file_) << "1\n";
  // ParseLeadingInt gives 0 for this number, and process 0 counts as gone. The pid file has to
  // hold another number: with none, getPid would also give 0, match, and prevent the restart.
  EXPECT_EQ(RunWatchdog({"4294967297", client_line_, pid_file_}), qv::watchdog::kExitDone);
  ASSERT_TRUE(RecordAppears(record_, kRecordDeadline));
}

TEST_F(WatchdogE2eTest, ArgumentCounts) {
  EXPECT_EQ(RunWatchdog({}), qv::watchdog::kExitDone);
  EXPECT_EQ(RunWatchdog({"123"}), qv::watchdog::kExitBadArguments);
  EXPECT_EQ(RunWatchdog({"123", client_line_}), qv::watchdog::kExitBadArguments);
  // Too few arguments make RunMain return before a Watchdog exists, so even the run given a valid
  // command line starts no client.
  EXPECT_FALSE(RecordAppears(record_, kNoStartWindow));
}

}  // namespace
