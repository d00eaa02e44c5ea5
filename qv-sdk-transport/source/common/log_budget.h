// Bounds the lines of one kind that a peer can make the library write: the
// lines logged for each frame. Up to a budget of lines per second are
// written one by one; the rest are only counted, and their number is
// written as one "N lines suppressed" line once the second is over.
#pragma once

#include <cstdint>
#include <mutex>

namespace qv_transport_sdk {

constexpr uint32_t kFrameLinesPerSecond = 200;

class LogBudget {
 public:
  explicit LogBudget(uint32_t linesPerSecond = kFrameLinesPerSecond);

  // Whether one more line may be written at nowMs (milliseconds of any
  // steady source). *suppressed receives the number of lines held back in
  // a second that has ended (0 when none): write the summary first.
  bool Take(int64_t nowMs, uint64_t* suppressed);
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
};

}  // namespace qv_transport_sdk
