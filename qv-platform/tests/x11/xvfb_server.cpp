/*
 * Runs Xvfb as a child process and learns its display number through a pipe. Start spawns the
 * server, waits for the number and stores it as the display name; Stop ends and reaps the child.
 * The pid ties the two together: it is set once the spawn succeeds, and a value of zero or less
 * means there is nothing to stop.
 */
#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::test {
namespace {

constexpr int kStartDeadlineMs = 10000;
constexpr int kStopDeadlineMs = 5000;

}  // namespace

bool XvfbServer::Start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // The write end is inherited by the server, which writes its display number.
  fcntl(fds[1], F_SETFD, 0);
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-nolisten", "tcp", "-noreset",
                                   "-screen", "0", "1024x768x24"};
  // The pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy left open, the read below would not see end of file if Xvfb died early.
  close(fds[1]);
  // posix_spawnp returns its error number directly, so the message uses rc and not errno.
  if (rc != 0) {
    close(fds[0]);
    error_ = std::string("Xvfb could not be started: ") + std::strerror(rc);
    return false;
  }
  pid_ = pid;

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartDeadlineMs);
  for (;;) {
    // The time left is worked out anew for each character, so the ten seconds cover the whole
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    const ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb did not report a display number";
    Stop();
    return false;
  }
  // A reply of 99 and a newline gives ":99".
  display_ = ":" + number;
  return true;
}

void XvfbServer::Stop() {
  // Besides making a second call harmless, this keeps -1 away from kill, where it would signal
  // every process the user may reach.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopDeadlineMs);
  // Zero means the child is still running; once it is reaped, or on an error, the loop ends.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      // SIGKILL can't be ignored, so a blocking wait is fine and leaves no zombie.
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

}  // namespace qv::test
