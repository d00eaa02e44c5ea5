// Lets calls run side by side until one closer needs them all gone: Close
// waits for the calls under way to leave and holds new ones at the gate
// until it is done (new ones do not get ahead of a waiting closer, so a
// steady stream of calls cannot keep it out). Any thread may call or close.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qv_sky_watch {

class CallGate {
 public:
  // One call under way, from Enter until it is destroyed.
  class Pass {
   public:
    explicit Pass(CallGate& gate) : gate_(&gate) {}
    ~Pass() {
      if (gate_ != nullptr) gate_->Leave();
    }
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;

   private:
    CallGate* gate_;
  };

  // Waits while a closer runs or waits, then counts the call in.
  Pass Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !closing_; });
    ++calls_;
    return Pass(*this);
  }

  // Runs fn with no call under way and none let in meanwhile; one closer
  // at a time. fn must not call Enter on this gate.
  template <typename Fn>
  void Close(Fn&& fn) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !closing_; });
      closing_ = true;
      changed_.wait(lock, [this] { return calls_ == 0; });
    }
    struct Reopen {
      CallGate* gate;
      ~Reopen() {
        std::lock_guard<std::mutex> lock(gate->mutex_);
        gate->closing_ = false;
        gate->changed_.notify_all();
      }
    } reopen{this};
    fn();
  }

 private:
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--calls_ == 0) changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool closing_ = false;
};

}  // namespace qv_sky_watch
