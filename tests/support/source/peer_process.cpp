/*
 * Launches a child program, reads its standard output until a pattern matches, and keeps the first
 * capture group. A thread then goes on reading the pipe, so that later output does not fill it and
 * block the child. When no match comes in time the child is killed. Stop and Kill share one
 * teardown: signal, reap, join the reader, close the pipe.
 */
#include "qv/test_support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

extern char** environ;

namespace qv::test_support {

PeerProcess::~PeerProcess() { Stop(); }

bool PeerProcess::Start(std::vector<std::string> argv, const std::string& pattern,
                        std::chrono::milliseconds timeout) {
  if (pid_ > 0 || argv.empty()) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (pass_fd_ >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd_, 3);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or reads would not see the pipe end when the child exits.
  close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(fds[0]);
    return false;
  }
  out_ = fds[0];
  std::string text;
  const std::regex re(pattern);
  std::smatch m;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) break;  // it ended
    text.append(buf, static_cast<size_t>(n));
    // All text so far is searched, so a line split over two reads still matches. The pattern needs
    // a capture group.
    if (std::regex_search(text, m, re) && m.size() > 1) {
      match_ = m[1];
      drain_ = std::thread([fd = out_] {
        char sink[4096];
        while (read(fd, sink, sizeof sink) > 0) {
        }
      });
      return true;
    }
  }
  Kill();
  return false;
}

void PeerProcess::Stop() { End(SIGTERM); }

void PeerProcess::Kill() { End(SIGKILL); }

void PeerProcess::End(int signal) {
  if (pid_ > 0) {
    kill(pid_, signal);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (drain_.joinable()) drain_.join();  // its end of the pipe closed with it
  if (out_ >= 0) close(out_);
  out_ = -1;
}

}  // namespace qv::test_support
