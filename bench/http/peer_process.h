// Loopback peers for the HTTP benchmarks, run in a child process so that
// their CPU time is measured apart from the client's: the parent forks
// before it starts any thread of its own, the child starts the peers and
// reports their ports through a pipe, and the parent ends it by pid.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace qv::bench {

class PeerProcess {
 public:
  // `start` runs in the child: it starts the peers and returns their ports
  // (empty on failure). The child then waits until it is ended.
  explicit PeerProcess(const std::function<std::vector<uint16_t>()>& start) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::vector<uint16_t> ports = start();
      const uint32_t count = static_cast<uint32_t>(ports.size());
      bool ok = write(fds[1], &count, sizeof(count)) == sizeof(count);
      for (uint16_t p : ports) ok = ok && write(fds[1], &p, sizeof(p)) == sizeof(p);
      close(fds[1]);
      if (!ok || ports.empty()) _exit(1);
      for (;;) pause();  // until the parent's SIGTERM
    }
    close(fds[1]);
    uint32_t count = 0;
    if (pid_ > 0 && read(fds[0], &count, sizeof(count)) == sizeof(count)) {
      for (uint32_t i = 0; i < count; ++i) {
        uint16_t p = 0;
        if (read(fds[0], &p, sizeof(p)) != sizeof(p)) break;
        ports_.push_back(p);
      }
    }
    close(fds[0]);
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool ok() const { return pid_ > 0 && !ports_.empty(); }
  uint16_t port(size_t i) const { return i < ports_.size() ? ports_[i] : 0; }

  // CPU time of the child's threads so far, in seconds (scheduler
  // accounting, nanosecond resolution; the peers' threads live as long as
  // the child).
  double CpuSeconds() const {
    double total = 0;
    const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string path = dir + "/" + e->d_name + "/schedstat";
      if (FILE* f = std::fopen(path.c_str(), "r")) {
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1) total += ns / 1e9;
        std::fclose(f);
      }
    }
    closedir(d);
    return total;
  }

 private:
  pid_t pid_ = -1;
  std::vector<uint16_t> ports_;
};

}  // namespace qv::bench
