#pragma once
// One thread that runs one-shot and repeating timers in the order of their
// next firing, on the steady clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "utils/framework_codes.h"

namespace qv_framework {

class TimerServer {
 public:
  using Clock = std::chrono::steady_clock;

  class Timer {
   public:
    Timer(int64_t id, int64_t interval, std::function<void()> callback, bool repeat);
    virtual ~Timer() = default;

    // interval minus the whole milliseconds elapsed since start, or 0.
    int64_t RemainingMs(Clock::time_point now) const;

    int64_t id;
    int64_t interval;
    Clock::time_point start;
    std::function<void()> callback;
    bool repeat;
  };

  // `logger_name` names the logger that reports callbacks that threw.
  explicit TimerServer(std::string logger_name = "qv_framework");
  virtual ~TimerServer();
  TimerServer(const TimerServer&) = delete;
  TimerServer& operator=(const TimerServer&) = delete;

  // Starts the timer thread unless it is already running.
  void Start();
  // Ends the timer thread after its current callback and joins it. Called on
  // the timer thread itself (from a callback) it only ends the thread; a later
  // Stop, Start or the destructor on another thread joins it.
  void Stop();

  // Returns the new timer's id (1, 2, 3 ... process-wide), or kInvalidTimerId
  // for a repeating timer whose interval is not positive (no id is used up).
  // A one-shot timer with an interval <= 0 is due at once (kept as 0);
  // intervals above kLongestWaitMs are cut to it.
  int64_t AddTimer(int64_t interval_ms, std::function<void()> callback, bool repeat);

  // Unknown ids are ignored. A removed timer never runs again.
  void RemoveTimer(int64_t id);

  // True for a timer neither removed nor (one-shot) fired.
  bool IsActive(int64_t id) const;
  bool IsRunning() const;

 private:
  struct State;
  static void Run(std::shared_ptr<State> state);

  // Shared with the thread, so that a server released on its own timer thread
  // (from a callback) stays valid until that thread has ended.
  std::shared_ptr<State> state_;
  std::mutex control_lock_;  // serialises Start/Stop/destructor on other threads
  std::thread thread_;
};

}  // namespace qv_framework
