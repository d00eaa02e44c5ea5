// A private X server for tests: Xvfb on a display number it picks itself
// (-displayfd), started by the test and stopped by its pid.
#pragma once

#include <sys/types.h>

#include <string>

namespace qv::test {

class XvfbServer {
 public:
  XvfbServer() = default;
  ~XvfbServer() { Stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Starts Xvfb and waits (with a deadline) until it accepts clients.
  // False, with the reason in error(), when it could not be started.
  bool Start();
  // Terminates the server by its pid and reaps it; nothing when not running.
  void Stop();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace qv::test
