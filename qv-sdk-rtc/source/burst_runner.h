// Engine threads that fire N x M events at a paced rate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv_engine_control {

class BurstRunner {
 public:
  // Fires one event; returns true when it reached a callback object.
  using FireFn = std::function<bool(int thread, int index)>;

  BurstRunner() = default;
  ~BurstRunner();
  BurstRunner(const BurstRunner&) = delete;
  BurstRunner& operator=(const BurstRunner&) = delete;

  // Returns kOk, kErrBadPlan or kErrThreadStart; never waits for the events.
  int Start(int threads, int per_thread, double rate_per_sec, FireFn fire);
  // True once every burst has ended (they are then joined).
  bool Wait(int timeout_ms);
  // Asks running bursts to end and joins them.
  void Stop();

  uint64_t Fired() const { return fired_.load(); }
  void ResetFired() { fired_.store(0); }

 private:
  void Run(int thread, int threads, int per_thread, double rate_per_sec,
           const std::shared_ptr<FireFn>& fire, std::chrono::steady_clock::time_point start);
  void JoinAll();

  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
  std::vector<std::thread> threads_;
  std::mutex join_mu_;  // one joiner at a time
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> fired_{0};
};

}  // namespace qv_engine_control
