/*
 * Lists processes from a /proc-style directory, splits command lines into arguments and starts
 * programs. A query for one process runs the whole listing, which reads the stat file of each
 * numeric directory and drops processes that have ended. Starting from a command line goes through
 * the splitter and then the spawn step. No state is kept between calls, and output parameters are
 * written only on success.
 */
#include "qv/platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

extern char** environ;

namespace qv::platform {
namespace {

constexpr std::size_t kStatBytes = 512;  // enough for "pid (comm) state"

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Accepts plain decimal names without a leading zero, so "self", "0" and "12a" are passed over as
// entries that are not processes.
bool ParsePid(const char* name, pid_t* pid) {
  if (name[0] < '1' || name[0] > '9') return false;
  long long v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Checked after each digit, so v stays far below the long long limit: 2147483648 is refused at
    // its tenth digit.
    if (v > INT32_MAX) return false;
  }
  *pid = static_cast<pid_t>(v);
  return true;
}

enum class StatRead { kOk, kVanished, kUnreadable };

// Reads "pid (comm) S" from /proc/<pid>/stat. The command name may itself hold
// blanks and parentheses, so the state follows the last ')'.
StatRead ReadStat(const std::string& proc_root, pid_t pid, ProcessEntry* entry) {
  const std::string path = proc_root + "/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A process may end between readdir and open; that is kept apart from a file we may not read.
  if (fd < 0) return (errno == ENOENT || errno == ESRCH) ? StatRead::kVanished : StatRead::kUnreadable;
  char buf[kStatBytes];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  // close may change errno, so the value from read is saved first.
  const int read_errno = errno;
  close(fd);
  if (n < 0) return read_errno == ESRCH ? StatRead::kVanished : StatRead::kUnreadable;
  if (n == 0) return StatRead::kVanished;
  buf[n] = '\0';
  const char* open_paren = std::strchr(buf, '(');
  const char* close_paren = std::strrchr(buf, ')');
  if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren) return StatRead::kUnreadable;
  // For "7 (a) b) S 1" the first '(' and the last ')' give the name "a) b" and the state 'S'.
  entry->name.assign(open_paren + 1, close_paren);
  entry->state = (close_paren[1] == ' ' && close_paren[2] != '\0') ? close_paren[2] : '?';
  return StatRead::kOk;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

ProcessResult ListProcesses(std::vector<ProcessEntry>* out, const std::string& proc_root) {
  std::vector<ProcessEntry> found;
  std::unique_ptr<DIR, DirCloser> dir(opendir(proc_root.c_str()));
  if (!dir) return ProcessResult::kListFailed;
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const struct dirent* e = readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return ProcessResult::kListFailed;
      break;
    }
    ProcessEntry entry;
    if (!ParsePid(e->d_name, &entry.pid)) continue;
    switch (ReadStat(proc_root, entry.pid, &entry)) {
      case StatRead::kVanished:
        continue;
      case StatRead::kUnreadable:
        entry.state = '?';  // listed, so it exists; details hidden from us
        break;
      case StatRead::kOk:
        break;
    }
    if (entry.state == 'Z' || entry.state == 'X' || entry.state == 'x') continue;  // ended
    found.push_back(std::move(entry));
  }
  if (out) *out = std::move(found);
  return ProcessResult::kOk;
}

// A zombie counts as gone, because the listing leaves it out. A failed listing gives kUnknown, so
// a caller does not take it for the end of the process.
ProcessState QueryProcess(pid_t pid, const std::string& proc_root) {
  std::vector<ProcessEntry> all;
  if (ListProcesses(&all, proc_root) != ProcessResult::kOk) return ProcessState::kUnknown;
  for (const auto& p : all) {
    if (p.pid == pid) return ProcessState::kRunning;
  }
  return ProcessState::kGone;
}

// Splits in the Windows manner, where backslashes are special only before a quote. A blank line
// gives no arguments, and an unclosed quote runs to the end of the line.
std::vector<std::string> SplitCommandLine(const std::string& s) {
  std::vector<std::string> args;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && IsBlank(s[i])) ++i;
  if (i == n) return args;

  // Program name: quotes group, backslashes are path characters.
  std::string program;
  bool quoted = false;
  for (; i < n && (quoted || !IsBlank(s[i])); ++i) {
    if (s[i] == '"') {
      quoted = !quoted;
    } else {
      program.push_back(s[i]);
    }
  }
  args.push_back(std::move(program));

  for (;;) {
    while (i < n && IsBlank(s[i])) ++i;
    if (i == n) break;
    std::string arg;
    quoted = false;
    while (i < n && (quoted || !IsBlank(s[i]))) {
      const char c = s[i];
      if (c == '\\') {
        std::size_t k = 0;
        while (i < n && s[i] == '\\') {
          ++k;
          ++i;
        }
        if (i < n && s[i] == '"') {
          // Each pair before a quote yields one backslash. Two backslashes and a quote give one
          // backslash and a toggle; three give one backslash and a literal quote.
          arg.append(k / 2, '\\');
          if (k % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
          // An even count leaves the quote to toggle on the next turn.
        } else {
          arg.append(k, '\\');
        }
      } else if (c == '"') {
        // A doubled quote inside quotes is one literal quote and the quoting goes on: "a""b" gives
        // a"b.
        if (quoted && i + 1 < n && s[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(c);
        ++i;
      }
    }
    // Pushed even when empty, so a bare pair of quotes passes an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

ProcessResult StartProcessArgs(const std::vector<std::string>& args, pid_t* pid) {
  if (args.empty() || args[0].empty()) return ProcessResult::kEmptyCommand;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // These pointers borrow from args, which must stay unchanged until the spawn call returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return ProcessResult::kStartFailed;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The system does not let the action of SIGKILL or SIGSTOP be changed, so both are left out of
  // the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // Blocked and ignored signals survive exec. Without this reset, a caller that had blocked
  // SIGPIPE would hand that on to the new program.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return ProcessResult::kStartFailed;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Handles are not inherited by the new program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  pid_t child = 0;
  // A name without a slash is searched for in PATH. The error comes back as the return value, not
  // through errno.
  const int rc = posix_spawnp(&child, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ProcessResult::kStartFailed;
  if (pid) *pid = child;
  return ProcessResult::kOk;
}

ProcessResult StartProcess(const std::string& command_line, pid_t* pid) {
  return StartProcessArgs(SplitCommandLine(command_line), pid);
}

}  // namespace qv::platform
