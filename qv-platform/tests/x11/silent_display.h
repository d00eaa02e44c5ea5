// A display that never answers, for tests: a listener on 127.0.0.1 at port
// 6000 + N, which DISPLAY=127.0.0.1:N reaches over TCP. It accepts every
// connection and never writes, as a hung X server would; Stop() closes the
// connections, so a client still waiting for the set-up reply sees the
// connection end.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class SilentDisplay {
 public:
  SilentDisplay() = default;
  ~SilentDisplay() { Stop(); }
  SilentDisplay(const SilentDisplay&) = delete;
  SilentDisplay& operator=(const SilentDisplay&) = delete;

  // Listens on the first free display number from 100 on and starts the
  // accepting thread. False, with the reason in error(), when none was free.
  bool Start();
  // Closes the listener and every accepted connection; joins the thread.
  void Stop();

  // Waits until at least `count` connections were accepted; false after the
  // deadline.
  bool WaitForConnections(int count, int timeout_ms);
  int accepted();

  const std::string& display() const { return display_; }  // "127.0.0.1:N"
  const std::string& error() const { return error_; }

 private:
  void Run();  // the accepting thread

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};  // written by Stop to end Run
  std::thread thread_;
  std::string display_;
  std::string error_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> clients_;  // under mu_
};

}  // namespace qv::test
