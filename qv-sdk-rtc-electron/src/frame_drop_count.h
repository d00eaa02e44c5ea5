// Counts the video frames a path drops and decides when the count may be
// logged: at most one line per interval, so that a render function that falls
// behind cannot fill the log. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace lumora_addon {

class FrameDropCount {
 public:
  static constexpr int64_t kLogIntervalMs = 1000;

  // Counts `dropped` more frames at now_ms (any steady clock). Returns the
  // total so far when a line is due (the first drop, then at most once an
  // interval), else 0.
  uint64_t Add(uint64_t dropped, int64_t now_ms);
  uint64_t total() const { return total_.load(); }

 private:
  std::atomic<uint64_t> total_{0};
  std::atomic<int64_t> last_line_ms_{INT64_MIN};
};

}  // namespace lumora_addon
