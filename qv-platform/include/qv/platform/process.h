// Processes: listing the running processes and starting a program from a
// command-line string (the stand-in for the process snapshot and
// CreateProcess).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::platform {

enum class ProcessResult {
  kOk = 0,
  kListFailed,    // /proc could not be read: nothing is known about any process
  kEmptyCommand,  // the command line names no program
  kStartFailed,   // the program could not be started (not found, not executable...)
};

enum class ProcessState {
  kRunning,  // listed and not a zombie
  kGone,     // not listed, or listed as a zombie / dead
  kUnknown,  // the listing failed; the caller must not assume either
};

struct ProcessEntry {
  pid_t pid = 0;
  char state = '?';  // the state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...)
  std::string name;  // the command name (at most 15 characters, as the kernel keeps it)
};

inline constexpr char kProcRoot[] = "/proc";

// Scans /proc for every process (thread-group leaders only, like a process
// snapshot). Zombies are left out: they have ended. Entries that vanish during
// the scan are skipped; a /proc that cannot be opened or read is kListFailed.
// proc_root is replaceable so tests can present a prepared or broken tree.
ProcessResult ListProcesses(std::vector<ProcessEntry>* out, const std::string& proc_root = kProcRoot);

// Whether pid names a running process, by a /proc scan.
ProcessState QueryProcess(pid_t pid, const std::string& proc_root = kProcRoot);

// Splits a command-line string into arguments by the Windows rules:
// - the program name (first argument) runs to the first blank or tab, or is
//   enclosed in double quotes; backslashes in it are taken literally;
// - later arguments are separated by blanks and tabs outside quotes;
//   a double quote toggles quoting; inside quotes "" gives one literal quote;
//   2n backslashes before a quote give n backslashes (the quote then
//   toggles), 2n+1 give n backslashes and a literal quote; backslashes not
//   before a quote are literal.
std::vector<std::string> SplitCommandLine(const std::string& command_line);

// Starts the program named by the command line's first argument (searched in
// PATH when it holds no '/') with the split arguments, directly with
// posix_spawnp, never through a shell. The child gets this process's
// environment and current directory, default signal dispositions, an empty
// signal mask and no descriptors beyond 0, 1 and 2. The child is not waited
// for; *pid (when given) receives its id.
ProcessResult StartProcess(const std::string& command_line, pid_t* pid = nullptr);

// Same, from an argument vector that is already split.
ProcessResult StartProcessArgs(const std::vector<std::string>& args, pid_t* pid = nullptr);

}  // namespace qv::platform
