#include "display_opener.h"

namespace qv::platform {

Display* DisplayOpener::Open(const std::string& name, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  bool started = false;
  for (;;) {
    if (!running_) JoinFinishedLocked();
    if (display_ != nullptr) return display_;
    if (!running_) {
      // An attempt of this call ended without a display, or there is nothing to open.
      if (started || name.empty()) return nullptr;
      // The attempt under way was someone else's (or none): start one for
      // the name this caller sees.
      running_ = true;
      started = true;
      attempt_ = std::thread(&DisplayOpener::Run, this, name);
    }
    if (!finished_.wait_until(lock, deadline, [this] { return !running_; })) return nullptr;
  }
}

void DisplayOpener::Run(std::string name) {
  Display* display = XOpenDisplay(name.c_str());
  std::lock_guard<std::mutex> lock(mu_);
  if (display != nullptr) display_ = display;
  running_ = false;
  finished_.notify_all();
}

void DisplayOpener::JoinFinishedLocked() {
  // The thread has nothing left to do but return; mu_ is not needed for it.
  if (attempt_.joinable()) attempt_.join();
}

}  // namespace qv::platform
