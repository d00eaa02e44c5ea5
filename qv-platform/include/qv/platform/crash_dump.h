// Crash dumps: a process-wide fault handler that writes one dump file of our
// own format when the process faults, then hands the signal on to whatever
// handler was installed before it (so Node.js and sanitizers keep working).
//
// Signals caught: SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT. The handler runs on
// an alternate signal stack (set up for the installing thread, and for any
// thread that calls PrepareCrashDumpThread), so stack overflows are caught.
//
// Everything the handler needs (directory path, time-zone offsets) is prepared
// before any fault; the handler itself calls only open/read/write/lseek/close
// and other async-signal-safe system calls: no allocation, no stdio.
//
// File name: the local time of the fault as "%04d%02d%02d_%02d%02d%02d.dmp"
// (for example 20240611_093005.dmp) inside the chosen directory. The file is
// created owner-only (0600), never over an existing name and never through a
// symbolic link: when the name exists, "_1" .. "_99" goes before ".dmp".
//
// Dump format, all integers little-endian (the native order on x86-64):
//   header, 64 bytes:
//     0  char[8]  magic "QVDUMP1\0"
//     8  u32      format version (1)
//     12 u32      header size (64)
//     16 i32      signal number
//     20 i32      si_code of the signal
//     24 u64      fault address (si_addr)
//     32 i64      process id
//     40 i64      thread id (kernel tid) of the faulting thread
//     48 i64      time of the fault, seconds since 1970-01-01 UTC
//     56 i32      local-time offset from UTC in seconds used for the name
//     60 u32      machine (ELF e_machine: 62 = x86-64, 183 = AArch64)
//   then sections until the end of the file, each:
//     u32 type, u32 reserved (0), u64 payload length, payload bytes
//   section types:
//     1 registers: the general registers of the faulting context as u64s
//       (x86-64: the 23 mcontext gregs in REG_R8..REG_CR2 order; AArch64:
//       x0..x30, sp, pc, pstate)
//     2 stack: u64 start address, then the stack bytes from there upwards;
//       the start is the faulting stack pointer, or after a stack overflow
//       the first readable page above it; at most kCrashDumpStackBytes are
//       looked at, and the slice ends where readable memory ends (start 0
//       and no bytes when nothing was readable)
//     3 module map: the text of /proc/self/maps (at most kCrashDumpMapBytes)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::platform {

enum class CrashDumpResult {
  kOk = 0,
  kPathTooLong,       // directory + file name does not fit the prepared buffer
  kSignalSetupFailed, // sigaction or sigaltstack refused
  kNotInstalled,      // the operation needs an installed handler
};

inline constexpr char kCrashDumpMagic[8] = {'Q', 'V', 'D', 'U', 'M', 'P', '1', '\0'};
inline constexpr std::uint32_t kCrashDumpVersion = 1;
inline constexpr std::uint32_t kCrashDumpHeaderSize = 64;
inline constexpr std::uint32_t kCrashSectionRegisters = 1;
inline constexpr std::uint32_t kCrashSectionStack = 2;
inline constexpr std::uint32_t kCrashSectionModules = 3;
inline constexpr std::uint64_t kCrashDumpStackBytes = 32 * 1024;
inline constexpr std::uint64_t kCrashDumpMapBytes = 1024 * 1024;

// Installs the handler (first call) and sets the directory dumps go to; a
// later call only changes the directory. The directory must exist when the
// fault happens; a dump that cannot be created is skipped silently.
CrashDumpResult InstallCrashDumpHandler(const std::string& directory);

// Changes the directory of an installed handler.
CrashDumpResult SetCrashDumpDirectory(const std::string& directory);

// Puts back the handlers that were in place before InstallCrashDumpHandler
// (where nobody has replaced ours since). Safe to call when not installed.
void UninstallCrashDumpHandler();

bool IsCrashDumpHandlerInstalled();

// Gives the calling thread an alternate signal stack (if it has none), so a
// stack overflow on that thread is caught too. The installing thread gets one
// automatically. The stack is released when the thread ends.
CrashDumpResult PrepareCrashDumpThread();

// Creates one directory level (owner-only, 0700) when it is missing. True
// when it exists after.
bool EnsureDirectory(const std::string& path);

// The dump file name for a broken-down local time (fields as in struct tm).
std::string CrashDumpFileName(int year, int month, int day, int hour, int minute, int second);

// A dump file read back (for tests and tools).
struct CrashDumpSection {
  std::uint32_t type = 0;
  std::string payload;
};

struct CrashDump {
  int signal = 0;
  int code = 0;
  std::uint64_t fault_address = 0;
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::int64_t time = 0;
  std::int32_t utc_offset = 0;
  std::uint32_t machine = 0;
  std::vector<CrashDumpSection> sections;

  const CrashDumpSection* Find(std::uint32_t type) const;
};

// Parses the bytes of a dump file; false when the header or a section is
// malformed or truncated.
bool ParseCrashDump(const std::string& bytes, CrashDump* out);

}  // namespace qv::platform
