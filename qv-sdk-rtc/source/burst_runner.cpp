#include "burst_runner.h"

#include <sys/prctl.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "engine_control_codes.h"

namespace qv_engine_control {
namespace {

constexpr double kNanosPerSecond = 1e9;
// Keeps one burst from tying up the machine by mistake.
constexpr int kMaxThreads = 256;
// Paced events are microseconds apart at high rates; the default 50 us timer
// slack would bunch them up.
constexpr unsigned long kTimerSlackNs = 1;
// Waking from a sleep takes tens of microseconds; the last stretch before an
// event is due is spent yielding instead, so events keep their spacing.
constexpr std::chrono::microseconds kSpinBeforeDue(20);

}  // namespace

BurstRunner::~BurstRunner() { Stop(); }

int BurstRunner::Start(int threads, int per_thread, double rate_per_sec, FireFn fire) {
  if (threads < 1 || threads > kMaxThreads || per_thread < 0 || !(rate_per_sec >= 0.0) || !fire) {
    return kErrBadPlan;
  }
  auto shared_fire = std::make_shared<FireFn>(std::move(fire));
  auto start = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  for (int t = 0; t < threads; ++t) {
    try {
      threads_.emplace_back(&BurstRunner::Run, this, t, threads, per_thread, rate_per_sec,
                            shared_fire, start);
      ++running_;
    } catch (const std::system_error&) {
      return kErrThreadStart;  // the threads already started run to their end
    }
  }
  return kOk;
}

void BurstRunner::Run(int thread, int threads, int per_thread, double rate_per_sec,
                      const std::shared_ptr<FireFn>& fire,
                      std::chrono::steady_clock::time_point start) {
  using std::chrono::nanoseconds;
  const bool paced = rate_per_sec > 0.0;
  if (paced) prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
  const double interval_ns = paced ? threads * kNanosPerSecond / rate_per_sec : 0.0;
  const double offset_ns = paced ? thread * kNanosPerSecond / rate_per_sec : 0.0;
  for (int i = 0; i < per_thread && !stop_.load(std::memory_order_relaxed); ++i) {
    if (paced) {
      auto due = start + nanoseconds(static_cast<int64_t>(offset_ns + i * interval_ns));
      std::this_thread::sleep_until(due - kSpinBeforeDue);
      while (std::chrono::steady_clock::now() < due) std::this_thread::yield();
    }
    if ((*fire)(thread, i)) fired_.fetch_add(1, std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> lock(mu_);
  --running_;
  done_.notify_all();
}

void BurstRunner::JoinAll() {
  std::lock_guard<std::mutex> join_lock(join_mu_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool BurstRunner::Wait(int timeout_ms) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!done_.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                        [this] { return running_ == 0; })) {
      return false;
    }
  }
  JoinAll();
  return true;
}

void BurstRunner::Stop() {
  stop_.store(true);
  JoinAll();
  stop_.store(false);
}

}  // namespace qv_engine_control
