/*
 * Checks process listing, process state queries and starting programs, against both live processes
 * and a prepared imitation of /proc. BlockedChild supplies a process whose end the test controls,
 * and WriteStat builds entries whose contents are known exactly. The start tests run small system
 * tools and judge them by exit status through StartAndWait. Several of them first give the test
 * process an unusual state, such as an open descriptor or a blocked signal, to see that the new
 * program does not receive it.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "child_helpers.h"
#include "qv/platform/process.h"

namespace {

using qv::platform::ListProcesses;
using qv::platform::ProcessEntry;
using qv::platform::ProcessResult;
using qv::platform::ProcessState;
using qv::platform::QueryProcess;
using qv::platform::StartProcess;
using qv::test::TempDir;

// A child that runs until its pipe is closed.
struct BlockedChild {
  pid_t pid = -1;
  int release_fd = -1;

  BlockedChild() {
    int fds[2];
    // On failure pid stays -1, which the tests assert against and the destructor skips.
    if (pipe(fds) != 0) return;
    pid = qv::test::ForkChild([&] {
      // The child must drop its copy of the write end. While it held one, its own read could never
      // reach end of file, and Release would not end it.
      close(fds[1]);
      char c;
      while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
      }
      return 0;
    });
    close(fds[0]);
    release_fd = fds[1];
  }
  // Lets the child end; it stays a zombie until reaped.
  void Release() {
    // Clearing the descriptor makes a second call harmless, which the destructor relies on after a
    // test has already released the child.
    if (release_fd >= 0) close(release_fd);
    release_fd = -1;
  }
  ~BlockedChild() {
    // Releasing has to come before waiting, because the child does not end while the pipe is open.
    Release();
    if (pid > 0) qv::test::WaitForExit(pid, nullptr);
  }
};

// The name in parentheses may itself contain ')', so the state is found from the last one. In "12
// (a) b) Z 1" that is index 8, and the state is at index 10.
bool IsZombie(pid_t pid) {
  const std::string stat = qv::test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(ProcessListTest, ListsThisProcessWithItsName) {
  std::vector<ProcessEntry> all;
  ASSERT_EQ(ListProcesses(&all), ProcessResult::kOk);
  const auto self = std::find_if(all.begin(), all.end(), [](const ProcessEntry& e) { return e.pid == getpid(); });
  ASSERT_NE(self, all.end());
  EXPECT_FALSE(self->name.empty());
  EXPECT_NE(self->state, 'Z');
}

TEST(ProcessListTest, RunningChildIsRunningAndItsZombieIsGone) {
  BlockedChild child;
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(QueryProcess(child.pid), ProcessState::kRunning);
  child.Release();
  // Waits for the zombie without reaping it, so the process still has its /proc entry when the
  // query must call it gone.
  ASSERT_TRUE(qv::test::WaitUntil([&] { return IsZombie(child.pid); }, qv::test::kChildDeadline));
  EXPECT_EQ(QueryProcess(child.pid), ProcessState::kGone);
}

// Linux lets /proc/<tid> be opened for a thread although listings leave it out. The existence of
// that directory is therefore not enough to call the id a process.
TEST(ProcessListTest, ThreadIdIsNotAProcess) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  std::thread t([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(qv::test::WaitUntil([&] { return tid != 0; }, qv::test::kChildDeadline));
  EXPECT_EQ(QueryProcess(tid.load()), ProcessState::kGone);
  stop = true;
  t.join();
}

TEST(ProcessListTest, NonPositiveIdsAreGone) {
  EXPECT_EQ(QueryProcess(0), ProcessState::kGone);
  EXPECT_EQ(QueryProcess(-1), ProcessState::kGone);
}

TEST(ProcessListTest, UnreadableListingIsAFailureNotGone) {
  TempDir dir;
  const std::string missing = dir.File("no-such-proc");
  std::vector<ProcessEntry> all;
  EXPECT_EQ(ListProcesses(&all, missing), ProcessResult::kListFailed);
  // The process plainly exists, so answering kGone would be false; a listing that cannot be read
  // has to stay distinct from an absent process.
  EXPECT_EQ(QueryProcess(getpid(), missing), ProcessState::kUnknown);
}

void WriteStat(const TempDir& root, int pid, const std::string& text) {
  const std::string d = root.File(std::to_string(pid));
  mkdir(d.c_str(), 0755);
  std::ofstream(d + "/stat") << text;
}

TEST(ProcessListTest, ReadsPreparedTree) {
  TempDir root;
  WriteStat(root, 100, "100 (plain) S 1 100 100 0");
  // The name runs from the first '(' to the last ')', giving "odd) name (x) R" with state R.
  // Stopping at the first ')' would cut it to "odd".
  WriteStat(root, 101, "101 (odd) name (x) R) R 1 2 3");
  WriteStat(root, 102, "102 (dead one) Z 1 2 3");
  WriteStat(root, 103, "103 (gone) X 1 2 3");
  mkdir(root.File("104").c_str(), 0755);  // vanished between listing and reading
  mkdir(root.File("self").c_str(), 0755);  // not a process directory
  // A leading zero is not how a pid is written, so this must not be listed as process 123.
  mkdir(root.File("0123").c_str(), 0755);

  std::vector<ProcessEntry> all;
  ASSERT_EQ(ListProcesses(&all, root.path()), ProcessResult::kOk);
  // Sorted because directory order is not defined; the checks below rely on positions.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].pid, 100);
  EXPECT_EQ(all[0].name, "plain");
  EXPECT_EQ(all[0].state, 'S');
  EXPECT_EQ(all[1].pid, 101);
  EXPECT_EQ(all[1].name, "odd) name (x) R");
  EXPECT_EQ(all[1].state, 'R');
  EXPECT_EQ(QueryProcess(100, root.path()), ProcessState::kRunning);
  EXPECT_EQ(QueryProcess(102, root.path()), ProcessState::kGone);
  EXPECT_EQ(QueryProcess(105, root.path()), ProcessState::kGone);
}

// Returns the exit status, or -1 if the start failed, -2 if the wait did, and -3 if the program
// did not exit normally. Exit statuses are never negative, so the results cannot be confused.
int StartAndWait(const std::string& command_line) {
  pid_t pid = 0;
  if (StartProcess(command_line, &pid) != ProcessResult::kOk) return -1;
  int status = 0;
  if (!qv::test::WaitForExit(pid, &status)) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST(StartProcessTest, StartsFromPathAndReportsExitStatus) {
  EXPECT_EQ(StartAndWait("true"), 0);
  EXPECT_EQ(StartAndWait("false"), 1);
}

TEST(StartProcessTest, FailuresAreReported) {
  TempDir dir;
  std::ofstream(dir.File("not-executable")) << "#!/bin/sh\nexit 0\n";
  const struct {
    std::string line;
    ProcessResult expected;
  } cases[] = {
      {"", ProcessResult::kEmptyCommand},
      {"   ", ProcessResult::kEmptyCommand},
      {"\"\" arg", ProcessResult::kEmptyCommand},
      {"/no/such/program --crashed", ProcessResult::kStartFailed},
      {"no-such-program-on-the-path-qv", ProcessResult::kStartFailed},
      {"\"" + dir.File("not-executable") + "\"", ProcessResult::kStartFailed},
      {"\"" + dir.path() + "\"", ProcessResult::kStartFailed},
  };
  for (const auto& c : cases) {
    // An arbitrary marker that no start would produce; it must survive, since a failed start may
    // not write to the output.
    pid_t pid = -7;
    EXPECT_EQ(StartProcess(c.line, &pid), c.expected) << c.line;
    EXPECT_EQ(pid, -7) << c.line;
  }
}

TEST(StartProcessTest, ArgumentsReachTheProgramWithoutAShell) {
  TempDir dir("qv test dir");
  const std::string a = dir.File("a;b");
  const std::string b = dir.File("x$HOME");
  const std::string c = dir.File("q\"uote");
  // touch gets three literal names; a shell would split, expand and run them.
  const std::string line = "touch \"" + a + "\" \"" + b + "\" \"" + dir.File("q\\\"uote") + "\"";
  ASSERT_EQ(StartAndWait(line), 0);
  EXPECT_TRUE(qv::test::Exists(a));
  EXPECT_TRUE(qv::test::Exists(b));
  EXPECT_TRUE(qv::test::Exists(c));
  // A shell would have cut the first name at ';' and treated the rest as a new command. This name
  // checks that no such piece became a file of its own.
  EXPECT_FALSE(qv::test::Exists(dir.File("b")));
}

TEST(StartProcessTest, DescriptorsAreNotInherited) {
  const int fd = open("/dev/null", O_RDONLY);  // inheritable on purpose
  // Descriptors 0 to 2 are the standard streams, which the child keeps, so the test needs a higher
  // one.
  ASSERT_GE(fd, 3);
  EXPECT_EQ(StartAndWait("test -e /proc/self/fd/" + std::to_string(fd)), 1);
  // The control for the check above: standard error must be present, so the result 1 there means a
  // closed descriptor and not an unusable /proc path.
  EXPECT_EQ(StartAndWait("test -e /proc/self/fd/2"), 0);
  close(fd);
}

TEST(StartProcessTest, ChildGetsDefaultSignalsAndEmptyMask) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // Blocked and ignored signals survive both fork and exec, so without a reset the started program
  // would inherit these two settings.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore = {}, old_pipe = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);

  // In the child nothing is blocked and signals 1 to 31 are not ignored (the C
  // library keeps its own real-time signals 32 and 33 ignored).
  EXPECT_EQ(StartAndWait("grep -q \"^SigBlk:[[:space:]]*0*$\" /proc/self/status"), 0);
  // The last eight hex digits cover signals 1 to 32. Seven zeros clear signals 1 to 28, and a
  // leading 0 or 8 clears 29 to 31 while leaving the bit for 32 free.
  EXPECT_EQ(StartAndWait("grep -qE \"^SigIgn:[[:space:]]*[0-9a-f]*[08]0000000$\" /proc/self/status"), 0);

  // Both settings are put back because later tests run in the same process.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
