#include "qv/platform/crash_dump.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace qv::platform {
namespace {

constexpr int kCaughtSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof(kCaughtSignals) / sizeof(kCaughtSignals[0]);
constexpr std::size_t kDirCapacity = PATH_MAX;
constexpr std::size_t kFileNameLength = sizeof("20240611_093005.dmp") - 1;
// "_99" at most before ".dmp" when the plain name is taken.
constexpr int kMaxNameSuffix = 99;
constexpr std::size_t kSuffixLength = 3;
// Dumps hold raw stack and registers: owner-only.
constexpr mode_t kDumpFileMode = 0600;
constexpr mode_t kDumpDirectoryMode = 0700;
constexpr std::size_t kMaxOffsets = 32;
constexpr std::size_t kAltStackBytes = 64 * 1024;
constexpr std::size_t kCopyChunk = 4096;
// Local-time offsets are prepared for this long ahead (DST changes included).
constexpr time_t kOffsetHorizon = 400 * 24 * 3600;
constexpr time_t kOffsetStep = 3600;
// A second faulting thread waits this long for the first one's dump.
constexpr int kWaitForWriterMs = 10000;

#if defined(__x86_64__)
constexpr std::uint32_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kMachine = EM_AARCH64;
#else
constexpr std::uint32_t kMachine = EM_NONE;
#endif

// What the handler reads. Each preparation makes a new one and never frees
// the old ones, so a handler running during a directory change never sees a
// half-written state.
struct PreparedState {
  char dir[kDirCapacity + 1] = {};
  std::size_t dir_len = 0;
  struct Offset {
    std::int64_t from;
    std::int32_t seconds;
  };
  Offset offsets[kMaxOffsets] = {};
  std::size_t offset_count = 0;
};

struct Registry {
  std::mutex mu;  // serialises install, uninstall and directory changes
  std::vector<std::unique_ptr<PreparedState>> states;
  bool installed = false;
};

Registry& registry() {
  // Never destroyed: a fault during exit must still find its state.
  static Registry* r = new Registry;
  return *r;
}

std::atomic<const PreparedState*> g_state{nullptr};
std::atomic<bool> g_armed{false};
std::atomic<long> g_writer{0};  // tid of the thread writing a dump, 0 when none
struct sigaction g_previous[kSignalCount];

// ---- async-signal-safe helpers (raw system calls: no interceptors, no libc state)

long SysWrite(int fd, const void* buf, std::size_t len) { return syscall(SYS_write, fd, buf, len); }

bool WriteAll(int fd, const void* buf, std::size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    long n = SysWrite(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

long CurrentTid() { return syscall(SYS_gettid); }

void PutDigits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

struct Civil {
  int year, month, day, hour, minute, second;
};

// Days since 1970-01-01 to a calendar date (proleptic Gregorian).
Civil CivilFromSeconds(std::int64_t t) {
  std::int64_t days = t / 86400;
  std::int64_t rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return Civil{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
               static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
               static_cast<int>(rem % 60)};
}

// Writes the file name into out (kFileNameLength bytes, no terminator).
void FormatFileName(char* out, const Civil& c) {
  PutDigits(out, c.year, 4);
  PutDigits(out + 4, c.month, 2);
  PutDigits(out + 6, c.day, 2);
  out[8] = '_';
  PutDigits(out + 9, c.hour, 2);
  PutDigits(out + 11, c.minute, 2);
  PutDigits(out + 13, c.second, 2);
  std::memcpy(out + 15, ".dmp", 4);
}

// Rewrites the name's tail ".dmp" as "_<n>.dmp" (n in 1..kMaxNameSuffix) and
// terminates it; `name` points at the start of the file name.
void PutNameSuffix(char* name, int n) {
  char* p = name + kFileNameLength - 4;  // where ".dmp" starts
  *p++ = '_';
  if (n >= 10) *p++ = static_cast<char>('0' + n / 10);
  *p++ = static_cast<char>('0' + n % 10);
  std::memcpy(p, ".dmp", 4);
  p[4] = '\0';
}

std::int32_t OffsetFor(const PreparedState& s, std::int64_t t) {
  std::int32_t result = 0;
  for (std::size_t i = 0; i < s.offset_count; ++i) {
    if (s.offsets[i].from <= t) result = s.offsets[i].seconds;
  }
  return result;
}

void PutU32(char* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
void PutU64(char* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Section writer: the length is patched once the payload is written, since
// the readable part of the stack is only known by trying.
struct Section {
  int fd;
  off_t header_at = -1;
  std::uint64_t length = 0;

  bool Begin(std::uint32_t type) {
    header_at = static_cast<off_t>(syscall(SYS_lseek, fd, 0, SEEK_CUR));
    if (header_at < 0) return false;
    char h[16] = {};
    PutU32(h, type);
    return WriteAll(fd, h, sizeof h);
  }
  bool Add(const void* p, std::size_t n) {
    if (!WriteAll(fd, p, n)) return false;
    length += n;
    return true;
  }
  // Overwrites a u64 at the given payload offset.
  void Patch(std::uint64_t at, std::uint64_t value) {
    char v[8];
    PutU64(v, value);
    if (syscall(SYS_lseek, fd, header_at + 16 + static_cast<off_t>(at), SEEK_SET) < 0) return;
    WriteAll(fd, v, sizeof v);
    syscall(SYS_lseek, fd, 0, SEEK_END);
  }
  void End() {
    char len[8];
    PutU64(len, length);
    if (syscall(SYS_lseek, fd, header_at + 8, SEEK_SET) < 0) return;
    WriteAll(fd, len, sizeof len);
    syscall(SYS_lseek, fd, 0, SEEK_END);
  }
};

std::uint64_t StackPointerOf(const ucontext_t* uc) {
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.sp;
#else
  return 0;
#endif
}

void WriteRegisters(int fd, const ucontext_t* uc) {
  Section s{fd};
  if (!s.Begin(kCrashSectionRegisters)) return;
#if defined(__x86_64__)
  for (int i = 0; i < NGREG; ++i) {
    std::uint64_t v = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[i]);
    s.Add(&v, sizeof v);
  }
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) s.Add(&uc->uc_mcontext.regs[i], 8);
  s.Add(&uc->uc_mcontext.sp, 8);
  s.Add(&uc->uc_mcontext.pc, 8);
  s.Add(&uc->uc_mcontext.pstate, 8);
#endif
  s.End();
}

void WriteStack(int fd, std::uint64_t sp) {
  Section s{fd};
  if (!s.Begin(kCrashSectionStack)) return;
  std::uint64_t start = 0;
  if (!s.Add(&start, sizeof start)) return;
  // write() from unreadable memory fails with EFAULT instead of faulting, so
  // the slice is found by trying: after a stack overflow the stack pointer
  // sits in the guard area and the readable stack begins a little higher.
  std::uint64_t scanned = 0;
  std::uint64_t copied = 0;
  while (sp != 0 && scanned < kCrashDumpStackBytes) {
    const std::uint64_t addr = sp + scanned;
    std::size_t chunk = kCopyChunk - static_cast<std::size_t>(addr % kCopyChunk);
    if (chunk > kCrashDumpStackBytes - scanned) chunk = static_cast<std::size_t>(kCrashDumpStackBytes - scanned);
    long n = SysWrite(fd, reinterpret_cast<const void*>(addr), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (copied > 0) break;  // end of the readable stack
      scanned += chunk;       // still below it: try the next page
      continue;
    }
    if (copied == 0) start = addr;
    copied += static_cast<std::uint64_t>(n);
    scanned += static_cast<std::uint64_t>(n);
    if (static_cast<std::size_t>(n) < chunk) break;
  }
  s.length += copied;
  s.Patch(0, start);
  s.End();
}

void WriteModules(int fd) {
  Section s{fd};
  if (!s.Begin(kCrashSectionModules)) return;
  int maps = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (maps >= 0) {
    char buf[kCopyChunk];
    while (s.length < kCrashDumpMapBytes) {
      long n = syscall(SYS_read, maps, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::size_t take = static_cast<std::size_t>(n);
      if (take > kCrashDumpMapBytes - s.length) take = static_cast<std::size_t>(kCrashDumpMapBytes - s.length);
      if (!s.Add(buf, take)) break;
    }
    syscall(SYS_close, maps);
  }
  s.End();
}

void WriteDump(int sig, const siginfo_t* info, const ucontext_t* uc) {
  const PreparedState* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr) return;
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int32_t offset = OffsetFor(*state, now.tv_sec);

  char path[kDirCapacity + kFileNameLength + kSuffixLength + 1];
  std::memcpy(path, state->dir, state->dir_len);
  char* name = path + state->dir_len;
  FormatFileName(name, CivilFromSeconds(static_cast<std::int64_t>(now.tv_sec) + offset));
  path[state->dir_len + kFileNameLength] = '\0';

  // A new file only, owner-only, never through a planted link: an existing
  // name (an earlier dump of the same second, or anything put there) gets
  // "_1" .. "_99" before ".dmp" instead of being overwritten.
  int fd = -1;
  for (int suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
    if (suffix > 0) PutNameSuffix(name, suffix);
    fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path,
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDumpFileMode));
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return;  // no directory, no permission, no free name: skipped silently

  char header[kCrashDumpHeaderSize] = {};
  std::memcpy(header, kCrashDumpMagic, sizeof kCrashDumpMagic);
  PutU32(header + 8, kCrashDumpVersion);
  PutU32(header + 12, kCrashDumpHeaderSize);
  PutU32(header + 16, static_cast<std::uint32_t>(sig));
  PutU32(header + 20, static_cast<std::uint32_t>(info ? info->si_code : 0));
  PutU64(header + 24, info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
  PutU64(header + 32, static_cast<std::uint64_t>(syscall(SYS_getpid)));
  PutU64(header + 40, static_cast<std::uint64_t>(CurrentTid()));
  PutU64(header + 48, static_cast<std::uint64_t>(now.tv_sec));
  PutU32(header + 56, static_cast<std::uint32_t>(offset));
  PutU32(header + 60, kMachine);
  if (WriteAll(fd, header, sizeof header)) {
    if (uc != nullptr) {
      WriteRegisters(fd, uc);
      WriteStack(fd, StackPointerOf(uc));
    }
    WriteModules(fd);
  }
  syscall(SYS_close, fd);
}

int SignalIndex(int sig) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kCaughtSignals[i] == sig) return i;
  }
  return -1;
}

void RaiseDefault(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // Pending until the handler returns (the signal is blocked while it runs);
  // a hardware fault also recurs when the instruction is executed again.
  syscall(SYS_tgkill, syscall(SYS_getpid), CurrentTid(), sig);
}

// Returns false when the signal now takes its default action (the process is
// ending), true when a handler ran or the signal was ignored.
bool ChainToPrevious(int sig, siginfo_t* info, void* uc) {
  const int index = SignalIndex(sig);
  if (index < 0) return true;
  const struct sigaction& prev = g_previous[index];
  const bool is_function = (prev.sa_flags & SA_SIGINFO) ? prev.sa_sigaction != nullptr
                                                        : (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN);
  if (is_function) {
    // Run it as the kernel would have: with its own mask, and reset first
    // when it asked for that. Our mask comes back when we return.
    sigset_t mask = prev.sa_mask;
    if (!(prev.sa_flags & SA_NODEFER)) sigaddset(&mask, sig);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    if (prev.sa_flags & SA_RESETHAND) {
      struct sigaction dfl = {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      sigaction(sig, &dfl, nullptr);
    }
  }
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, uc);
    return true;
  }
  if (prev.sa_handler == SIG_IGN) {
    // The kernel never lets a fault it raised be ignored; a sent signal may be.
    if (info != nullptr && info->si_code > 0) {
      RaiseDefault(sig);
      return false;
    }
    return true;
  }
  if (prev.sa_handler == SIG_DFL) {
    RaiseDefault(sig);
    return false;
  }
  prev.sa_handler(sig);
  return true;
}

void WaitForOtherWriter() {
  struct timespec pause = {0, 1000 * 1000};  // 1 ms
  for (int waited = 0; waited < kWaitForWriterMs && g_writer.load() != 0; ++waited) {
    nanosleep(&pause, nullptr);
  }
}

void OnFault(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const long self = CurrentTid();
  long expected = 0;
  if (g_writer.compare_exchange_strong(expected, self)) {
    if (g_armed.load()) WriteDump(sig, info, static_cast<const ucontext_t*>(context));
    // While the process ends, the writer slot stays taken, so no other thread
    // starts a dump of the same name that the ending would cut short.
    if (ChainToPrevious(sig, info, context)) g_writer.store(0);
  } else if (expected == self) {
    // A second signal while this thread writes its dump: no second dump.
    ChainToPrevious(sig, info, context);
  } else {
    // Another thread is dumping; the process is most likely ending with it.
    WaitForOtherWriter();
    ChainToPrevious(sig, info, context);
  }
  errno = saved_errno;
}

bool IsOurs(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == &OnFault;
}

// Local-time offsets from now on, with each change found to the second, so
// the handler needs no time-zone code.
void PrepareOffsets(PreparedState* s) {
  tzset();
  auto offset_at = [](time_t t) -> std::int32_t {
    struct tm tm = {};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
  };
  const time_t now = time(nullptr);
  time_t t = now - 24 * 3600;
  std::int32_t current = offset_at(t);
  s->offsets[0] = {INT64_MIN, current};
  s->offset_count = 1;
  while (t < now + kOffsetHorizon && s->offset_count < kMaxOffsets) {
    const time_t next = t + kOffsetStep;
    const std::int32_t o = offset_at(next);
    if (o != current) {
      time_t lo = t, hi = next;  // offset_at(lo) == current, offset_at(hi) == o
      while (hi - lo > 1) {
        const time_t mid = lo + (hi - lo) / 2;
        if (offset_at(mid) == current) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      s->offsets[s->offset_count++] = {static_cast<std::int64_t>(hi), o};
      current = o;
    }
    t = next;
  }
}

CrashDumpResult PrepareLocked(Registry& r, const std::string& directory) {
  auto state = std::make_unique<PreparedState>();
  std::string dir = directory;
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  if (dir.size() + kFileNameLength > kDirCapacity) return CrashDumpResult::kPathTooLong;
  std::memcpy(state->dir, dir.data(), dir.size());
  state->dir_len = dir.size();
  PrepareOffsets(state.get());
  g_state.store(state.get(), std::memory_order_release);
  r.states.push_back(std::move(state));
  return CrashDumpResult::kOk;
}

// Owns the calling thread's alternate signal stack; gives it back at thread
// end if it is still the one in use.
class AltStack {
 public:
  AltStack() = default;
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;
  ~AltStack() {
    if (mem_ == nullptr) return;
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == usable()) {
      stack_t off = {};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(mem_, size_);
  }

  CrashDumpResult Ensure() {
    stack_t current = {};
    if (sigaltstack(nullptr, &current) != 0) return CrashDumpResult::kSignalSetupFailed;
    if (!(current.ss_flags & SS_DISABLE)) return CrashDumpResult::kOk;  // one is set already
    const long page = sysconf(_SC_PAGESIZE);
    std::size_t usable_bytes = kAltStackBytes;
    const long min_bytes = sysconf(_SC_MINSIGSTKSZ);
    if (min_bytes > 0 && static_cast<std::size_t>(min_bytes) * 4 > usable_bytes) {
      usable_bytes = static_cast<std::size_t>(min_bytes) * 4;
    }
    size_ = usable_bytes + static_cast<std::size_t>(page);
    void* mem = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return CrashDumpResult::kSignalSetupFailed;
    mem_ = mem;
    page_ = static_cast<std::size_t>(page);
    mprotect(mem_, page_, PROT_NONE);  // guard below the stack
    stack_t ss = {};
    ss.ss_sp = usable();
    ss.ss_size = size_ - page_;
    if (sigaltstack(&ss, nullptr) != 0) return CrashDumpResult::kSignalSetupFailed;
    return CrashDumpResult::kOk;
  }

 private:
  void* usable() const { return static_cast<char*>(mem_) + page_; }
  void* mem_ = nullptr;
  std::size_t size_ = 0;
  std::size_t page_ = 0;
};

thread_local AltStack t_alt_stack;

}  // namespace

CrashDumpResult InstallCrashDumpHandler(const std::string& directory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  CrashDumpResult res = PrepareLocked(r, directory);
  if (res != CrashDumpResult::kOk) return res;
  res = t_alt_stack.Ensure();
  if (res != CrashDumpResult::kOk) return res;
  if (r.installed) return CrashDumpResult::kOk;

  struct sigaction ours = {};
  ours.sa_sigaction = &OnFault;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  for (int sig : kCaughtSignals) sigaddset(&ours.sa_mask, sig);

  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction current = {};
    if (sigaction(kCaughtSignals[i], nullptr, &current) != 0) return CrashDumpResult::kSignalSetupFailed;
    // Still ours from an earlier install (someone chained onto us since
    // uninstall): keep the handler we saved then, or we would chain to ourselves.
    if (!IsOurs(current)) g_previous[i] = current;
  }
  g_armed.store(true);
  for (int i = 0; i < kSignalCount; ++i) {
    if (sigaction(kCaughtSignals[i], &ours, nullptr) != 0) {
      for (int j = 0; j < i; ++j) sigaction(kCaughtSignals[j], &g_previous[j], nullptr);
      g_armed.store(false);
      return CrashDumpResult::kSignalSetupFailed;
    }
  }
  r.installed = true;
  return CrashDumpResult::kOk;
}

CrashDumpResult SetCrashDumpDirectory(const std::string& directory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!r.installed) return CrashDumpResult::kNotInstalled;
  return PrepareLocked(r, directory);
}

void UninstallCrashDumpHandler() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!r.installed) return;
  g_armed.store(false);
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction current = {};
    if (sigaction(kCaughtSignals[i], nullptr, &current) == 0 && IsOurs(current)) {
      sigaction(kCaughtSignals[i], &g_previous[i], nullptr);
    }
    // Otherwise someone installed after us and may chain to us: we stay in
    // their chain, passing the signal on without writing.
  }
  r.installed = false;
}

bool IsCrashDumpHandlerInstalled() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.installed;
}

CrashDumpResult PrepareCrashDumpThread() { return t_alt_stack.Ensure(); }

bool EnsureDirectory(const std::string& path) {
  if (path.empty()) return false;
  if (mkdir(path.c_str(), kDumpDirectoryMode) == 0) return true;
  struct stat st = {};
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CrashDumpFileName(int year, int month, int day, int hour, int minute, int second) {
  char name[kFileNameLength];
  FormatFileName(name, Civil{year, month, day, hour, minute, second});
  return std::string(name, sizeof name);
}

const CrashDumpSection* CrashDump::Find(std::uint32_t type) const {
  for (const auto& s : sections) {
    if (s.type == type) return &s;
  }
  return nullptr;
}

bool ParseCrashDump(const std::string& bytes, CrashDump* out) {
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  };
  auto u64 = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  };
  if (bytes.size() < kCrashDumpHeaderSize) return false;
  if (std::memcmp(bytes.data(), kCrashDumpMagic, sizeof kCrashDumpMagic) != 0) return false;
  if (u32(8) != kCrashDumpVersion) return false;
  const std::uint32_t header_size = u32(12);
  if (header_size < kCrashDumpHeaderSize || header_size > bytes.size()) return false;
  CrashDump d;
  d.signal = static_cast<int>(u32(16));
  d.code = static_cast<int>(u32(20));
  d.fault_address = u64(24);
  d.pid = static_cast<std::int64_t>(u64(32));
  d.tid = static_cast<std::int64_t>(u64(40));
  d.time = static_cast<std::int64_t>(u64(48));
  d.utc_offset = static_cast<std::int32_t>(u32(56));
  d.machine = u32(60);
  std::size_t at = header_size;
  while (at < bytes.size()) {
    if (bytes.size() - at < 16) return false;
    CrashDumpSection s;
    s.type = u32(at);
    const std::uint64_t len = u64(at + 8);
    at += 16;
    if (len > bytes.size() - at) return false;
    s.payload = bytes.substr(at, static_cast<std::size_t>(len));
    at += static_cast<std::size_t>(len);
    d.sections.push_back(std::move(s));
  }
  *out = std::move(d);
  return true;
}

}  // namespace qv::platform
