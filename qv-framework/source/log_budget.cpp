#include "utils/log_budget.h"

#include <chrono>

namespace qv_framework {

int64_t LogBudget::SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

LogBudget::LogBudget(uint32_t linesPerSecond) : linesPerSecond_(linesPerSecond == 0 ? 1 : linesPerSecond) {}

uint64_t LogBudget::Roll(int64_t nowMs) {
  if (windowStart_ != INT64_MIN && nowMs - windowStart_ < kWindowMs && nowMs >= windowStart_) return 0;
  const uint64_t ended = suppressed_;
  windowStart_ = nowMs;
  written_ = 0;
  suppressed_ = 0;
  holding_.store(false, std::memory_order_relaxed);
  return ended;
}

bool LogBudget::Take(int64_t nowMs, uint64_t* suppressed) {
  std::lock_guard<std::mutex> lock(mutex_);
  *suppressed = Roll(nowMs);
  if (written_ < linesPerSecond_) {
    ++written_;
    return true;
  }
  ++suppressed_;
  holding_.store(true, std::memory_order_relaxed);
  return false;
}

uint64_t LogBudget::TakeSuppressed(int64_t nowMs) {
  if (!HoldsLines()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (suppressed_ == 0) return 0;
  return Roll(nowMs);
}

uint64_t LogBudget::TakeAllSuppressed() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t all = suppressed_;
  suppressed_ = 0;
  holding_.store(false, std::memory_order_relaxed);
  return all;
}

}  // namespace qv_framework
