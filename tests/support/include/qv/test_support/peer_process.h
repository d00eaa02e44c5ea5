// A loopback peer program (qv-access-server, qv-api-gateway) run as a child
// process: started with its arguments, ready once it printed the line that
// names its address, and ended by its pid, gently (SIGTERM) or abruptly
// (SIGKILL, as a crash or a power cut would end it). The child is always
// reaped; what it prints after the ready line is read and dropped on a
// thread of this object's own, so the child never blocks on a full pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qv::test_support {

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();  // Stop()
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts argv (argv[0] is the program's path) and waits up to `timeout`
  // for a line of its standard output that `pattern` (a regular
  // expression with one group) matches; the group is then match(). False
  // when it could not be started, ended, or printed no such line in time
  // (it is then ended). Only while no child runs.
  bool Start(std::vector<std::string> argv, const std::string& pattern,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every later child gets `fd` as its descriptor 3 (say, a listening
  // socket this process keeps while children come and go); -1 for none.
  void PassDescriptor(int fd) { pass_fd_ = fd; }
  // SIGTERM, then reaps the child. Nothing when none runs.
  void Stop();
  // SIGKILL, then reaps the child. Nothing when none runs.
  void Kill();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& match() const { return match_; }

 private:
  void End(int signal);

  pid_t pid_ = -1;
  int out_ = -1;
  int pass_fd_ = -1;
  std::thread drain_;
  std::string match_;
};

}  // namespace qv::test_support
