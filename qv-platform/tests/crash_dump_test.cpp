/*
 * Runs code that faults in forked children and checks from the parent how the child ended and
 * which dump files it left. A typical test makes a temporary directory, calls RunChild with a body
 * that installs the dump handler and then faults, and checks the Outcome before it looks at the
 * directory. ExpectOneDump then parses the single file and compares its name, header and sections
 * with what the parent knows. The handler is installed only inside children, so the test process
 * keeps its own signal state. Bodies report a failed setup through an exit code, since nothing
 * they write to memory reaches the parent.
 */
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>

#include "child_helpers.h"
#include "qv/platform/crash_dump.h"
#include "qv/platform/module.h"

namespace {

using namespace qv::platform;
using qv::test::TempDir;

// The signals RunChild puts back to their defaults before a body runs; the fault tests below raise
// one of these.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// The exit codes differ from each other and from 0, so the parent can tell from the status alone
// which handler ended the child.
constexpr int kChainedSigInfoExit = 42;
constexpr int kChainedPlainExit = 43;
// Returned or passed to _exit when a child cannot get as far as its fault. The parent then sees a
// normal exit instead of a signal, and Describe prints "exited with 99".
constexpr int kChildSetupFailed = 99;

// Returns the entry names in no particular order, without "." and "..". A directory that cannot be
// opened gives an empty list, just as an empty one does.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// The child starts from default dispositions, so a sanitizer's own handlers
// are not what the dump handler chains to.
void ResetFaultSignals() {
  for (int sig : kFaultSignals) signal(sig, SIG_DFL);
}

// The page last used by FaultSegv or FaultBus. It is global so that a body can look at the page
// again after a handler has repaired it and the fault function has returned.
void* g_fault_page = nullptr;

// Maps a page with no access rights. The address is then taken, so no later mapping can land there
// and make it usable, and a write to it raises SIGSEGV with exactly this address. Returns null
// when the mapping fails.
void* MakeFaultPage() {
  void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// The store goes through a volatile pointer, so the compiler has to keep it although nobody reads
// the value here. The function returns normally only if a signal handler makes the page writable,
// because the store is then run again.
void FaultSegv() {
  g_fault_page = MakeFaultPage();
  *static_cast<volatile int*>(g_fault_page) = 1;
}

void FaultBus(const std::string& scratch) {
  // O_TRUNC leaves the file with no bytes. Mapping 4096 bytes of it still succeeds, but no file
  // data backs the page, so reading it raises SIGBUS rather than SIGSEGV. If open fails, mmap gets
  // descriptor -1 and fails too, which ends the child with kChildSetupFailed.
  const int fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  void* p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);  // beyond the end of an empty file
  if (p == MAP_FAILED) _exit(kChildSetupFailed);
  g_fault_page = p;
  (void)*static_cast<volatile char*>(p);
}

void FaultFpe() {
#if defined(__x86_64__)
  // Divides 1 by 0 in assembly, because a division by zero in C++ is undefined and may be
  // optimized away. ecx is zeroed, eax is set to 1, cltd extends its sign into edx, and idivl then
  // traps, which the kernel delivers as SIGFPE.
  asm volatile("xor %%ecx, %%ecx\n\tmov $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx", "cc");
#else
  // Without the x86 instruction the signal is raised by hand, so it does not come from a real
  // arithmetic trap.
  raise(SIGFPE);
#endif
}

// Takes the result of Recurse on the thread test, so that the call has a visible use.
int g_depth_sink = 0;
// Volatile, so the compiler cannot prove that the exit test in Recurse fails on each call. Depth
// counts up from 0 and so does not meet -1 before the stack is used up.
volatile int g_depth_limit = -1;  // never reached: the recursion runs until the stack ends

// Uses more than 1024 bytes of stack per call, so a stack of 8 MiB is gone after at most 8192
// calls. The volatile frame has to exist in memory, and its last byte is added after the inner
// call returns, which keeps the compiler from turning the recursion into a loop that needs no
// stack.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  frame[sizeof frame - 1] = frame[0];
  if (depth == g_depth_limit) return 0;
  return Recurse(depth + 1) + frame[sizeof frame - 1];
}

void Fault(int sig, const std::string& scratch) {
  // Scratch is used for SIGBUS only. It must lie outside the dump directory, or the file made
  // there would be counted as a second dump.
  switch (sig) {
    case SIGSEGV: FaultSegv(); break;
    case SIGBUS: FaultBus(scratch); break;
    case SIGFPE: FaultFpe(); break;
    // Neither __builtin_trap nor abort returns, so these two cases need no break.
    case SIGILL: __builtin_trap();
    case SIGABRT: abort();
  }
}

// How a child ended. When ended is false the child was killed at the deadline and status keeps its
// 0, which the wait macros would read as a normal exit with code 0. Both predicates therefore test
// ended first: without that, ExitedWith(0) would be true for a child that hung.
struct Outcome {
  bool ended = false;
  int status = 0;
  pid_t pid = 0;
  bool KilledBy(int sig) const { return ended && WIFSIGNALED(status) && WTERMSIG(status) == sig; }
  bool ExitedWith(int code) const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Forks, resets the fault signals and runs body, whose result becomes the exit code. The child
// leaves through _exit, so destructors of the objects it inherited do not run there and the
// parent's TempDir stays in place. Captures by reference refer to the child's own copy of memory
// after the fork, so assignments in body are lost to the parent.
Outcome RunChild(const std::function<int()>& body) {
  Outcome o;
  o.pid = qv::test::ForkChild([&] {
    ResetFaultSignals();
    return body();
  });
  o.ended = qv::test::WaitForExit(o.pid, &o.status);
  return o;
}

// Text for a failed assertion on an Outcome. The check of ended comes first for the same reason as
// in the predicates.
std::string Describe(const Outcome& o) {
  if (!o.ended) return "child did not end";
  if (WIFSIGNALED(o.status)) return "killed by signal " + std::to_string(WTERMSIG(o.status));
  return "exited with " + std::to_string(WEXITSTATUS(o.status));
}

// Bounds for a dump's time, from the clock the dump itself reads: time() may
// come from the coarse clock and lag it by a tick near a second's end.
time_t RealtimeSeconds() { return time(nullptr); }

// "YYYYMMDD_hhmmss.dmp"
bool IsDumpName(const std::string& name) {
  // '#' stands for one digit and other characters must match exactly. The length is compared
  // first, so both strings can be indexed together. "20240611_093005.dmp" has 19 characters and
  // passes; "20240611_093005_1.dmp" has 21 and is refused, so names with a counter do not count as
  // plain ones.
  const std::string shape = "########_######.dmp";
  if (name.size() != shape.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // std::isdigit is undefined for negative values, hence the cast for plain char.
    if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i]) return false;
  }
  return true;
}

// Checks the one dump in dir and returns it.
CrashDump ExpectOneDump(const std::string& dir, int sig, pid_t pid, time_t before, time_t after) {
  // Before and after are whole seconds and both inclusive. Callers that do not care about the
  // start pass 0 as before.
  const auto names = ListDir(dir);
  EXPECT_EQ(names.size(), 1u);
  // EXPECT does not stop the function, so it must return here before names[0] is used. The caller
  // gets an empty CrashDump and the test is already marked as failed.
  if (names.size() != 1) return {};
  EXPECT_TRUE(IsDumpName(names[0])) << names[0];
  CrashDump dump;
  EXPECT_TRUE(ParseCrashDump(qv::test::ReadFile(dir + "/" + names[0]), &dump));
  EXPECT_EQ(dump.signal, sig);
  EXPECT_EQ(dump.pid, pid);
  EXPECT_GE(dump.time, before);
  EXPECT_LE(dump.time, after);
  // The expected name is rebuilt from the time stored in the dump, not from the parent's clock, so
  // name and header must describe the same second. This works because the child inherited the
  // parent's time zone; CrashDumpTimeZoneTest, where it does not, does its own check.
  const time_t t = static_cast<time_t>(dump.time);
  struct tm local = {};
  localtime_r(&t, &local);
  EXPECT_EQ(dump.utc_offset, local.tm_gmtoff);
  // tm_year counts from 1900 and tm_mon from 0, so June 2024 is held as 124 and 5 and becomes 2024
  // and 6 here.
  EXPECT_EQ(names[0], CrashDumpFileName(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                        local.tm_min, local.tm_sec));
#if defined(__x86_64__)
  EXPECT_EQ(dump.machine, static_cast<std::uint32_t>(EM_X86_64));
  const CrashDumpSection* regs = dump.Find(kCrashSectionRegisters);
  EXPECT_TRUE(regs != nullptr && regs->payload.size() == NGREG * sizeof(std::uint64_t));
  const CrashDumpSection* stack = dump.Find(kCrashSectionStack);
  EXPECT_TRUE(stack != nullptr && stack->payload.size() > sizeof(std::uint64_t));
  // The expectations above do not stop on failure, so the sizes are tested again before the copies
  // read from the payloads.
  if (regs != nullptr && stack != nullptr && regs->payload.size() >= NGREG * 8 && stack->payload.size() >= 8) {
    // The register payload is an array of 8-byte values in the order of the REG_ constants, so RSP
    // lies at REG_RSP * 8. The stack payload starts with the 8-byte address of its first captured
    // byte and the bytes themselves follow.
    std::uint64_t rsp = 0, start = 0;
    std::memcpy(&rsp, regs->payload.data() + REG_RSP * 8, 8);
    std::memcpy(&start, stack->payload.data(), 8);
    // The stack pointer itself, or the first readable page above it after an overflow.
    EXPECT_GE(start, rsp);
    // The captured range may not reach further than kCrashDumpStackBytes above RSP, wherever it
    // starts. If the first readable page lies 4096 bytes above RSP, at most kCrashDumpStackBytes -
    // 4096 bytes may follow the 8-byte address.
    EXPECT_LT(start - rsp, kCrashDumpStackBytes);
    EXPECT_LE(stack->payload.size() - 8 + (start - rsp), kCrashDumpStackBytes);
  }
#endif
  const CrashDumpSection* modules = dump.Find(kCrashSectionModules);
  // The running program is itself a module, so its path has to appear in the list.
  EXPECT_TRUE(modules != nullptr && modules->payload.find(ExecutablePath()) != std::string::npos);
  return dump;
}

// One fault signal together with the name its test instance gets.
struct FaultCase {
  const char* name;
  int sig;
};

// GoogleTest finds this overload by its argument type and prints the case name; otherwise it would
// show the raw bytes of the struct, including a pointer.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class CrashDumpFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Follows one signal through the whole path: install, fault, dump, end by the same signal. The
// return of 0 is reached only if the fault did not end the child, and then KilledBy fails.
TEST_P(CrashDumpFaultTest, FaultLeavesOneDumpAndEndsByTheSignal) {
  TempDir dumps, scratch;
  const int sig = GetParam().sig;
  // Read before the fork and again after the child is reaped, so the two values enclose the second
  // in which the dump was written.
  const time_t before = RealtimeSeconds();
  const Outcome o = RunChild([&] {
    if (InstallCrashDumpHandler(dumps.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    Fault(sig, scratch.File("bus"));
    return 0;
  });
  const time_t after = RealtimeSeconds();
  ASSERT_TRUE(o.KilledBy(sig)) << Describe(o);
  const CrashDump dump = ExpectOneDump(dumps.path(), sig, o.pid, before, after);
  EXPECT_EQ(dump.tid, o.pid);  // the main thread faulted
  // Only these two signals come from a memory access here, so only they have an address to
  // compare.
  if (sig == SIGSEGV || sig == SIGBUS) {
    EXPECT_NE(dump.fault_address, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashDumpFaultTest,
                         ::testing::Values(FaultCase{"segv", SIGSEGV}, FaultCase{"bus", SIGBUS},
                                           FaultCase{"fpe", SIGFPE}, FaultCase{"ill", SIGILL},
                                           FaultCase{"abrt", SIGABRT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CrashDumpTest, FaultAddressIsRecorded) {
  TempDir dumps;
  // The page is mapped before the fork so the parent knows its address.
  void* page = MakeFaultPage();
  ASSERT_NE(page, nullptr);
  const Outcome o = RunChild([&] {
    if (InstallCrashDumpHandler(dumps.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    *static_cast<volatile int*>(page) = 1;
    return 0;
  });
  ASSERT_TRUE(o.KilledBy(SIGSEGV)) << Describe(o);
  // The mapping is inherited at the same address, so the parent's pointer can be compared with the
  // address the child recorded.
  const CrashDump dump = ExpectOneDump(dumps.path(), SIGSEGV, o.pid, 0, RealtimeSeconds());
  EXPECT_EQ(dump.fault_address, reinterpret_cast<std::uintptr_t>(page));
  const CrashDumpSection* stack = dump.Find(kCrashSectionStack);
  ASSERT_NE(stack, nullptr);
  std::uint64_t start = 0;
  std::memcpy(&start, stack->payload.data(), 8);
  // The capture must begin on an 8-byte boundary, so the saved stack can be read as whole words.
  EXPECT_EQ(start % 8, 0u);
  munmap(page, 4096);
}

// A child whose stack is full ends by SIGSEGV even if no handler can run, so the signal alone
// proves little. The dump is the real evidence: it shows that the handler had a stack of its own
// to run on.
TEST(CrashDumpTest, StackOverflowIsCaught) {
  TempDir dumps;
  const Outcome o = RunChild([&] {
    if (InstallCrashDumpHandler(dumps.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    return Recurse(0);
  });
  ASSERT_TRUE(o.KilledBy(SIGSEGV)) << Describe(o);
  ExpectOneDump(dumps.path(), SIGSEGV, o.pid, 0, RealtimeSeconds());
}

TEST(CrashDumpTest, StackOverflowOnAPreparedThreadIsCaught) {
  TempDir dumps;
  const Outcome o = RunChild([&] {
    if (InstallCrashDumpHandler(dumps.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    std::thread t([] {
      // An alternate signal stack belongs to a single thread, so the new thread has to prepare
      // itself before it overflows; the installation on the main thread does not cover it.
      if (PrepareCrashDumpThread() != CrashDumpResult::kOk) _exit(kChildSetupFailed);
      g_depth_sink = Recurse(0);
    });
    t.join();
    return 0;
  });
  ASSERT_TRUE(o.KilledBy(SIGSEGV)) << Describe(o);
  const CrashDump dump = ExpectOneDump(dumps.path(), SIGSEGV, o.pid, 0, RealtimeSeconds());
  // On Linux only the main thread has a tid equal to the pid, so a different value shows that the
  // faulting thread was recorded.
  EXPECT_NE(dump.tid, o.pid);
  EXPECT_GT(dump.tid, 0);
}

TEST(CrashDumpTest, TwoThreadsFaultingLeaveOneDump) {
  TempDir dumps;
  const Outcome o = RunChild([&] {
    if (InstallCrashDumpHandler(dumps.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    void* page = MakeFaultPage();
    // A small barrier: each thread adds 1 and spins until the count is 2, so both write to the
    // page at nearly the same moment and their handlers can overlap.
    std::atomic<int> ready{0};
    auto fault = [&] {
      ++ready;
      while (ready.load() < 2) {
      }
      *static_cast<volatile int*>(page) = 1;
    };
    std::thread a(fault), b(fault);
    a.join();
    b.join();
    return 0;
  });
  ASSERT_TRUE(o.KilledBy(SIGSEGV)) << Describe(o);
  // This also parses the file, so it would fail if one thread ended the process while the other
  // was still writing the dump.
  ExpectOneDump(dumps.path(), SIGSEGV, o.pid, 0, RealtimeSeconds());
}

// Local time of t under a TZ rule, computed in this process with TZ swapped in.
struct tm LocalTimeUnder(const char* tz, time_t t) {
  // The old value is copied at once, because the pointer from getenv may become invalid when
  // setenv changes the variable.
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  // localtime_r is not required to look at TZ itself, so tzset must run after each change,
  // including the restore at the end.
  tzset();
  struct tm local = {};
  localtime_r(&t, &local);
  // An unset TZ means the system's zone while an empty one means UTC, so the two have to be
  // restored differently.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  return local;
}

class CrashDumpTimeZoneTest : public ::testing::TestWithParam<const char*> {};

// The child alone gets the zone, since setenv after the fork changes only its copy of the
// environment. The parent then rebuilds the name under the same rule. POSIX offsets count
// westwards: "QVT-5" is five hours east and gives a utc_offset of 18000, "QVW+3:30" gives -12600.
TEST_P(CrashDumpTimeZoneTest, NameUsesLocalTime) {
  TempDir dumps;
  const char* tz = GetParam();
  const time_t before = RealtimeSeconds();
  const Outcome o = RunChild([&] {
    setenv("TZ", tz, 1);  // POSIX rules: no time-zone database needed
    if (InstallCrashDumpHandler(dumps.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    abort();
  });
  ASSERT_TRUE(o.KilledBy(SIGABRT)) << Describe(o);
  const auto names = ListDir(dumps.path());
  ASSERT_EQ(names.size(), 1u);
  CrashDump dump;
  ASSERT_TRUE(ParseCrashDump(qv::test::ReadFile(dumps.File(names[0])), &dump));
  EXPECT_GE(dump.time, before);
  const struct tm local = LocalTimeUnder(tz, static_cast<time_t>(dump.time));
  EXPECT_EQ(dump.utc_offset, local.tm_gmtoff);
  EXPECT_EQ(names[0], CrashDumpFileName(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                        local.tm_min, local.tm_sec));
}

// The last two rules have summer time in opposite halves of the year, and their periods overlap in
// spring and autumn, so on any date at least one of them is in summer time. Test names take the
// index because the rules contain characters a test name may not have.
INSTANTIATE_TEST_SUITE_P(Zones, CrashDumpTimeZoneTest,
                         ::testing::Values("QVT-5", "UTC0", "QVW+3:30", "CET-1CEST,M3.5.0,M10.5.0/3",
                                           "AEST-10AEDT,M10.1.0,M4.1.0/3"),
                         [](const auto& info) { return "zone" + std::to_string(info.index); });

// A signal handler has no parameter for test data, so the two values go through globals that the
// child sets before it installs anything.
int g_marker_fd = -1;
void* g_expected_addr = nullptr;

// Writes 'A' if the fault address is the expected one and 'a' if not, then ends the child. It uses
// only write and _exit, which are allowed in a signal handler.
void PreviousSigInfo(int sig, siginfo_t* info, void*) {
  const char mark = (info != nullptr && info->si_addr == g_expected_addr) ? 'A' : 'a';
  if (write(g_marker_fd, &mark, 1) < 0) _exit(kChildSetupFailed);
  _exit(kChainedSigInfoExit);
}

void PreviousPlain(int) { _exit(kChainedPlainExit); }

// Installs one of the two handlers above as the one the dump handler will find. sa_handler and
// sa_sigaction may share storage, so only the member that matches SA_SIGINFO is set.
void SetPrevious(int sig, bool siginfo) {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  if (siginfo) {
    sa.sa_flags = SA_SIGINFO;
    sa.sa_sigaction = &PreviousSigInfo;
  } else {
    sa.sa_handler = &PreviousPlain;
  }
  sigaction(sig, &sa, nullptr);
}

TEST(CrashDumpTest, ChainsToTheHandlerItReplaced) {
  TempDir dumps;
  int marker[2];
  ASSERT_EQ(pipe(marker), 0);
  void* page = MakeFaultPage();
  const Outcome o = RunChild([&] {
    g_marker_fd = marker[1];
    g_expected_addr = page;
    SetPrevious(SIGSEGV, true);
    if (InstallCrashDumpHandler(dumps.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    *static_cast<volatile int*>(page) = 1;
    return 0;
  });
  // The parent must close its write end before it reads. If the child wrote nothing, read then
  // returns 0; with this end still open it would wait forever. A byte written earlier stays in the
  // pipe after the child has gone.
  close(marker[1]);
  char mark = 0;
  EXPECT_EQ(read(marker[0], &mark, 1), 1);
  close(marker[0]);
  ASSERT_TRUE(o.ExitedWith(kChainedSigInfoExit)) << Describe(o);
  EXPECT_EQ(mark, 'A');  // the previous handler saw the original siginfo
  ExpectOneDump(dumps.path(), SIGSEGV, o.pid, 0, RealtimeSeconds());
  munmap(page, 4096);
}

// The counterpart for a handler set without SA_SIGINFO, which has to be called with the signal
// number only. Exit code 43 shows that it ran after the dump.
TEST(CrashDumpTest, ChainsToAPlainHandler) {
  TempDir dumps;
  const Outcome o = RunChild([&] {
    SetPrevious(SIGABRT, false);
    if (InstallCrashDumpHandler(dumps.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    raise(SIGABRT);
    return 0;
  });
  ASSERT_TRUE(o.ExitedWith(kChainedPlainExit)) << Describe(o);
  ExpectOneDump(dumps.path(), SIGABRT, o.pid, 0, RealtimeSeconds());
}

void RecoveringHandler(int, siginfo_t* info, void*) {
  // Like a runtime that traps on purpose: make the page usable and go on.
  const auto page = reinterpret_cast<std::uintptr_t>(info->si_addr) & ~std::uintptr_t{4095};
  // mprotect needs the start of a page, so the low 12 bits are cleared: 0x5010 becomes 0x5000.
  // When the handler returns, the faulting store is run again and now succeeds.
  mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_WRITE);
}

TEST(CrashDumpTest, ProcessGoesOnWhenThePreviousHandlerRecovers) {
  TempDir dumps;
  const Outcome o = RunChild([&] {
    struct sigaction sa = {};
    sa.sa_flags = SA_SIGINFO;
    sa.sa_sigaction = &RecoveringHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    if (InstallCrashDumpHandler(dumps.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    FaultSegv();
    // Reached only if the dump handler returned after the previous handler did, instead of ending
    // the process. Reading back 1 shows that the interrupted store was completed. The dump is
    // still expected, as it is written before anyone knows that the fault can be repaired.
    return *static_cast<volatile int*>(g_fault_page) == 1 ? 0 : kChildSetupFailed;
  });
  ASSERT_TRUE(o.ExitedWith(0)) << Describe(o);
  ExpectOneDump(dumps.path(), SIGSEGV, o.pid, 0, RealtimeSeconds());
}

// Simply returning for an ignored signal would run the store again on a page that is still
// unusable and fault without end, until the deadline. The child has to end by SIGSEGV instead.
TEST(CrashDumpTest, IgnoredFaultStillEndsTheProcess) {
  TempDir dumps;
  const Outcome o = RunChild([&] {
    signal(SIGSEGV, SIG_IGN);
    if (InstallCrashDumpHandler(dumps.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    FaultSegv();
    return 0;
  });
  ASSERT_TRUE(o.KilledBy(SIGSEGV)) << Describe(o);
  ExpectOneDump(dumps.path(), SIGSEGV, o.pid, 0, RealtimeSeconds());
}

// The control case: the same fault without the handler leaves nothing, so the dumps in the other
// tests do come from the handler.
TEST(CrashDumpTest, NoDumpWhenNotInstalled) {
  TempDir dumps;
  const Outcome o = RunChild([&] {
    FaultSegv();
    return 0;
  });
  ASSERT_TRUE(o.KilledBy(SIGSEGV)) << Describe(o);
  EXPECT_TRUE(ListDir(dumps.path()).empty());
}

TEST(CrashDumpTest, UninstallRestoresThePreviousHandler) {
  TempDir dumps;
  int marker[2];
  ASSERT_EQ(pipe(marker), 0);
  const Outcome o = RunChild([&] {
    g_marker_fd = marker[1];
    SetPrevious(SIGSEGV, true);
    if (InstallCrashDumpHandler(dumps.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    UninstallCrashDumpHandler();
    if (IsCrashDumpHandlerInstalled()) return kChildSetupFailed;
    struct sigaction now = {};
    sigaction(SIGSEGV, nullptr, &now);
    // Checks the restored handler directly, before the fault below shows that it is also called.
    // The parent does not read the mark, as g_expected_addr is not set in this test.
    if (now.sa_sigaction != &PreviousSigInfo) return kChildSetupFailed;
    FaultSegv();
    return 0;
  });
  close(marker[1]);
  close(marker[0]);
  ASSERT_TRUE(o.ExitedWith(kChainedSigInfoExit)) << Describe(o);
  EXPECT_TRUE(ListDir(dumps.path()).empty());
}

// RunChild has set SIGABRT to its default, so that is what uninstalling has to bring back.
TEST(CrashDumpTest, UninstalledThenFaultEndsByDefault) {
  TempDir dumps;
  const Outcome o = RunChild([&] {
    if (InstallCrashDumpHandler(dumps.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    UninstallCrashDumpHandler();
    abort();
  });
  ASSERT_TRUE(o.KilledBy(SIGABRT)) << Describe(o);
  EXPECT_TRUE(ListDir(dumps.path()).empty());
}

TEST(CrashDumpTest, DirectoryCanBeChanged) {
  TempDir first, second;
  const Outcome o = RunChild([&] {
    if (InstallCrashDumpHandler(first.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    // A trailing slash must be accepted. The next call sets the same directory without it, so the
    // dump is written under that form.
    if (SetCrashDumpDirectory(second.path() + "/") != CrashDumpResult::kOk) return kChildSetupFailed;
    // Installing again only moves the directory; the handler is not stacked on itself.
    if (InstallCrashDumpHandler(second.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    FaultSegv();
    return 0;
  });
  ASSERT_TRUE(o.KilledBy(SIGSEGV)) << Describe(o);
  EXPECT_TRUE(ListDir(first.path()).empty());
  ExpectOneDump(second.path(), SIGSEGV, o.pid, 0, RealtimeSeconds());
}

// Installing succeeds although the directory does not exist. The handler must neither create it
// nor let the failure keep the process from ending by its signal.
TEST(CrashDumpTest, MissingDirectorySkipsTheDumpAndStillEnds) {
  TempDir parent;
  const Outcome o = RunChild([&] {
    if (InstallCrashDumpHandler(parent.File("Dump")) != CrashDumpResult::kOk) return kChildSetupFailed;
    FaultSegv();
    return 0;
  });
  ASSERT_TRUE(o.KilledBy(SIGSEGV)) << Describe(o);
  EXPECT_TRUE(ListDir(parent.path()).empty());
}

// Runs in the test process itself, so it depends on the other tests installing the handler only in
// children. PATH_MAX includes the terminating null, so a directory of PATH_MAX characters is too
// long even before a file name is added.
TEST(CrashDumpTest, SetupErrors) {
  EXPECT_EQ(SetCrashDumpDirectory("/tmp"), CrashDumpResult::kNotInstalled);
  EXPECT_EQ(InstallCrashDumpHandler(std::string(PATH_MAX, 'a')), CrashDumpResult::kPathTooLong);
  EXPECT_FALSE(IsCrashDumpHandlerInstalled());
}

TEST(CrashDumpTest, EnsureDirectoryCreatesOneLevel) {
  TempDir dir;
  std::ofstream(dir.File("file")) << "x";
  EXPECT_TRUE(EnsureDirectory(dir.File("Dump")));
  EXPECT_TRUE(EnsureDirectory(dir.File("Dump")));  // already there
  // A plain file at the name is not a directory, "a/b" fails because "a" is missing and only the
  // last level is created, and an empty path names nothing.
  EXPECT_FALSE(EnsureDirectory(dir.File("file")));
  EXPECT_FALSE(EnsureDirectory(dir.File("a/b")));
  EXPECT_FALSE(EnsureDirectory(""));
}

TEST(CrashDumpTest, FileNameFormat) {
  // Fields below 10 are padded with a zero: month 6 becomes "06" and second 5 becomes "05".
  EXPECT_EQ(CrashDumpFileName(2024, 6, 11, 9, 30, 5), "20240611_093005.dmp");
  EXPECT_EQ(CrashDumpFileName(1999, 12, 31, 23, 59, 59), "19991231_235959.dmp");
}

TEST(CrashDumpTest, ParseRejectsMalformedDumps) {
  // The smallest valid dump: a header with no sections. Version and header size are set through
  // their lowest byte, at offsets 8 and 12. It must parse, so that the cases below fail because of
  // the one thing each changes.
  std::string good(kCrashDumpHeaderSize, '\0');
  std::memcpy(&good[0], kCrashDumpMagic, sizeof kCrashDumpMagic);
  good[8] = static_cast<char>(kCrashDumpVersion);
  good[12] = static_cast<char>(kCrashDumpHeaderSize);
  CrashDump d;
  EXPECT_TRUE(ParseCrashDump(good, &d));

  std::string bad_magic = good;
  bad_magic[0] = 'X';
  // A section header of 16 bytes with its payload size at offset 8. In the case "good + short" the
  // 5 extra bytes are too few even for that header.
  std::string section_cut = good + std::string(16, '\0');
  section_cut[kCrashDumpHeaderSize + 8] = 5;  // claims 5 bytes, none follow
  const std::string cases[] = {"", good.substr(0, 63), bad_magic, good + "short", section_cut};
  for (const auto& c : cases) EXPECT_FALSE(ParseCrashDump(c, &d)) << c.size();
}


// ---- files: owner-only, never over an existing name, never through a link

// The dump names of the next few seconds, so that whatever second the fault
// falls in, its plain name is already taken.
std::vector<std::string> NamesOfComingSeconds(int seconds) {
  // Covers one second before now up to the given number after it, both included, so 5 gives 7
  // names.
  std::vector<std::string> names;
  const time_t now = RealtimeSeconds();
  for (int i = -1; i <= seconds; ++i) {
    const time_t t = now + i;
    struct tm local = {};
    localtime_r(&t, &local);
    names.push_back(CrashDumpFileName(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                      local.tm_min, local.tm_sec));
  }
  return names;
}

// What already lies at the names the handler would choose first.
enum class Planted { kNothing, kSymlink, kRegularFile };

struct DumpFileCase {
  const char* name;
  Planted planted;
};

void PrintTo(const DumpFileCase& c, std::ostream* os) { *os << c.name; }

class CrashDumpFileTest : public ::testing::TestWithParam<DumpFileCase> {};

TEST_P(CrashDumpFileTest, NewOwnerOnlyFileAndWhatWasThereUntouched) {
  TempDir dumps, elsewhere;
  // The victim is the target of the planted links. It lives in another directory so that it is not
  // listed among the dumps, and its contents show whether anything was written through a link.
  const std::string victim = elsewhere.File("victim");
  const std::string kept = "kept, not a dump";
  { std::ofstream(victim, std::ios::binary) << kept; }
  std::vector<std::string> planted;
  if (GetParam().planted != Planted::kNothing) {
    // The names are taken before the fork, so the child has about five seconds to reach its fault.
    planted = NamesOfComingSeconds(5);
    for (const auto& name : planted) {
      if (GetParam().planted == Planted::kSymlink) {
        ASSERT_EQ(symlink(victim.c_str(), dumps.File(name).c_str()), 0);
      } else {
        std::ofstream(dumps.File(name), std::ios::binary) << kept;
      }
    }
  }
  const Outcome o = RunChild([&] {
    umask(0);  // the mode must come from the file's creation, not the umask
    if (InstallCrashDumpHandler(dumps.path()) != CrashDumpResult::kOk) return kChildSetupFailed;
    FaultSegv();
    return 0;
  });
  ASSERT_TRUE(o.KilledBy(SIGSEGV)) << Describe(o);

  EXPECT_EQ(qv::test::ReadFile(victim), kept);
  // Whatever was not planted must come from the handler, and there has to be exactly one such
  // file.
  std::vector<std::string> made;
  for (const auto& name : ListDir(dumps.path())) {
    if (std::find(planted.begin(), planted.end(), name) == planted.end()) made.push_back(name);
  }
  ASSERT_EQ(made.size(), 1u);
  struct stat st = {};
  // lstat describes the entry itself and not the target of a link, so a link could not pass as a
  // regular file here.
  ASSERT_EQ(lstat(dumps.File(made[0]).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly read and write
  // for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  CrashDump dump;
  EXPECT_TRUE(ParseCrashDump(qv::test::ReadFile(dumps.File(made[0])), &dump));
  if (GetParam().planted != Planted::kNothing) {
    // "<plain name without .dmp>_1.dmp"
    EXPECT_NE(made[0].find("_1.dmp"), std::string::npos) << made[0];
    for (const auto& name : planted) {
      // Only regular files are read back here; the links all lead to the victim, which has been
      // checked above.
      if (GetParam().planted == Planted::kRegularFile) EXPECT_EQ(qv::test::ReadFile(dumps.File(name)), kept);
    }
  } else {
    EXPECT_TRUE(IsDumpName(made[0])) << made[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Files, CrashDumpFileTest,
                         ::testing::Values(DumpFileCase{"fresh", Planted::kNothing},
                                           DumpFileCase{"symlink_at_name", Planted::kSymlink},
                                           DumpFileCase{"file_at_name", Planted::kRegularFile}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CrashDumpTest, NewDirectoryIsOwnerOnly) {
  TempDir parent;
  const mode_t old = umask(0);
  const bool made = EnsureDirectory(parent.File("Dump"));
  // The umask belongs to the whole test process, so it is restored before the first assertion that
  // could leave the test early.
  umask(old);
  ASSERT_TRUE(made);
  struct stat st = {};
  ASSERT_EQ(stat(parent.File("Dump").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
