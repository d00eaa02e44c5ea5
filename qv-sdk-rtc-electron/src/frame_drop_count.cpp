#include "frame_drop_count.h"

namespace lumora_addon {

uint64_t FrameDropCount::Add(uint64_t dropped, int64_t now_ms) {
  if (dropped == 0) return 0;
  const uint64_t total = total_.fetch_add(dropped) + dropped;
  int64_t last = last_line_ms_.load();
  // One thread wins the line of an interval; the others only count.
  if (last != INT64_MIN && now_ms - last < kLogIntervalMs) return 0;
  if (!last_line_ms_.compare_exchange_strong(last, now_ms)) return 0;
  return total;
}

}  // namespace lumora_addon
