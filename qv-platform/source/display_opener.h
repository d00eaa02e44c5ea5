// Opens the process's display connection with a time limit.
//
// XOpenDisplay waits for the server's reply to the connection set-up with no
// limit, so a server that accepts the connection and never answers would hold
// the caller for good. The open therefore runs on a thread of its own, and the
// caller waits for it only until its deadline. A thread given up on stays in
// XOpenDisplay until the server answers or drops the connection; it is
// joined, and the display it got kept, by the next Open, which starts no other
// attempt meanwhile: at most one such thread and one socket exist at a time.
//
// Not chosen: probing the server first (connect, send the set-up request,
// wait for the reply with a deadline) and only then calling XOpenDisplay. The
// probe would have to reach the server the way Xlib does (abstract and path
// sockets, TCP, every DISPLAY form), and a server that answered the probe
// could still stall the real open; it also costs the server a second client.
//
// State is under the opener's own lock, never the connection's lock, so
// window calls that need no new connection never wait for an open. The
// opener lives as long as the process (its connection object is never
// destroyed); a thread still waiting at exit is left where it is.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qv::platform {

class DisplayOpener {
 public:
  using Clock = std::chrono::steady_clock;

  DisplayOpener() = default;
  DisplayOpener(const DisplayOpener&) = delete;
  DisplayOpener& operator=(const DisplayOpener&) = delete;

  // The open display: the one an earlier attempt got, else a new connection
  // to `name` (a DISPLAY value). Null when `name` is empty, when the server
  // refused or could not be reached, or when no attempt succeeded before
  // `deadline`. Once a display is open, every later call returns it.
  Display* Open(const std::string& name, Clock::time_point deadline);

 private:
  void Run(std::string name);   // the attempt's thread
  void JoinFinishedLocked();    // under mu_, with no attempt running

  std::mutex mu_;
  std::condition_variable finished_;
  std::thread attempt_;         // the last attempt, running or finished
  bool running_ = false;        // under mu_
  Display* display_ = nullptr;  // under mu_; set once, for good
};

}  // namespace qv::platform
