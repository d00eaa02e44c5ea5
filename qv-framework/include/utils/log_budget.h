// Bounds the lines of one kind that something outside the library can make
// it write (a peer's frames, a caller's refused records). Up to a budget of
// lines per second are written one by one; the rest are only counted, and
// their number is written as one "N lines suppressed" line once the second
// is over. Any thread may use one budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qv_framework {

class LogBudget {
 public:
  explicit LogBudget(uint32_t linesPerSecond);

  // The clock to read a budget with: steady milliseconds, never a test's
  // injected clock (one that stands still would hold every line back).
  static int64_t SteadyNowMs();

  // Whether one more line may be written at nowMs (milliseconds of any
  // steady source). *suppressed receives the number of lines held back in
  // a second that has ended (0 when none): write the summary first.
  bool Take(int64_t nowMs, uint64_t* suppressed);
  // Whether lines are held back: no lock, so a path that writes no such line
  // can ask on every call before it asks TakeSuppressed.
  bool HoldsLines() const { return holding_.load(std::memory_order_relaxed); }
  // The lines held back in a second that has ended, for a summary written
  // when no further line comes; 0 when none.
  uint64_t TakeSuppressed(int64_t nowMs);
  // Every line held back so far, whether its second has ended or not (for
  // the summary written when the lines' source stops).
  uint64_t TakeAllSuppressed();

 private:
  static constexpr int64_t kWindowMs = 1000;
  // Starts a new window when the current one has ended; returns the lines
  // suppressed in the window that ended.
  uint64_t Roll(int64_t nowMs);

  const uint32_t linesPerSecond_;
  std::mutex mutex_;
  int64_t windowStart_ = INT64_MIN;
  uint32_t written_ = 0;
  uint64_t suppressed_ = 0;
  // Whether suppressed_ is above 0 (written under mutex_, read without).
  std::atomic<bool> holding_{false};
};

}  // namespace qv_framework
