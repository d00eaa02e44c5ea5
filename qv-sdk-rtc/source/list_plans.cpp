/*
 * Keeps the test-set plans for getCount answers and for a missing device manager, and paints
 * repeatable test pictures. The setters reach the one ListPlans inside EngineState, which guards
 * its fields with a mutex. A list asks PlanFor for its own CountPlan when it is built, so a later
 * SetCounts affects new lists and leaves those already handed out alone. MakePixels uses none of
 * that state: it picks a painter by pattern, and the seed drives the painter's random draws.
 */
#include "list_plans.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine_state.h"

namespace qv_engine_control {

// Walks through the planned answers and then repeats the last one: a plan of {3, 0} gives 3, 0, 0
// and so on. Without a plan the answer is the real number of entries. There is no lock here, so
// one list's counts should be read from one thread at a time.
uint32_t CountPlan::Next() {
  if (counts_.empty()) return entries_;
  // The empty case has returned above, so size() - 1 cannot wrap.
  const uint32_t answer = counts_[std::min(reads_, counts_.size() - 1)];
  ++reads_;
  return answer;
}

// Replaces the whole plan for that kind. An empty vector brings back the real entry count.
void ListPlans::SetCounts(ListKind kind, std::vector<uint32_t> counts) {
  std::lock_guard<std::mutex> lock(mu_);
  (kind == ListKind::DeviceCollection ? device_counts_ : source_counts_) = std::move(counts);
}

// The counts are copied while the lock is held, so the returned plan shares nothing with this
// object.
CountPlan ListPlans::PlanFor(ListKind kind, uint32_t entries) const {
  std::lock_guard<std::mutex> lock(mu_);
  return CountPlan(kind == ListKind::DeviceCollection ? device_counts_ : source_counts_, entries);
}

void ListPlans::SetManagerNull(bool null_manager) {
  std::lock_guard<std::mutex> lock(mu_);
  manager_null_ = null_manager;
}

bool ListPlans::ManagerNull() const {
  std::lock_guard<std::mutex> lock(mu_);
  return manager_null_;
}

// Resets everything under one lock, so no reader sees a half-restored state.
void ListPlans::Restore() {
  std::lock_guard<std::mutex> lock(mu_);
  device_counts_.clear();
  source_counts_.clear();
  manager_null_ = false;
}

// ---- control functions ----

void SetListCounts(ListKind kind, std::vector<uint32_t> counts) {
  EngineState::Get().list_plans().SetCounts(kind, std::move(counts));
}

void SetDeviceManagerNull(bool null_manager) {
  EngineState::Get().list_plans().SetManagerNull(null_manager);
}

// ---- pictures ----

namespace {

// Xorshift step that updates the caller's state in place. A state of zero would stay zero for
// good, which is why the painters set the lowest bit of their start value.
uint32_t NextRandom(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// Limits the value before the cast, because converting an out-of-range double to uint8_t is
// undefined. Fractions are cut off: 200.9 becomes 200.
uint8_t Clamp(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Pixel buffer of four bytes per pixel in the order b, g, r, a, with rows packed from the top
// without padding. It starts as all zeros.
class Canvas {
 public:
  // Widening w first makes the whole product size_t, so it is not computed in 32 bits.
  Canvas(uint32_t w, uint32_t h) : w_(w), h_(h), px_(size_t(w) * h * 4) {}
  void Put(int64_t x, int64_t y, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255) {
    // Drops points outside the picture. PaintScreen relies on this, since its windows may run past
    // the right and bottom edges.
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    // With a width of 10, the point (3, 2) starts at byte (2 * 10 + 3) * 4 = 92.
    uint8_t* q = &px_[(size_t(y) * w_ + size_t(x)) * 4];
    q[0] = b;
    q[1] = g;
    q[2] = r;
    q[3] = a;
  }
  // Moves the pixels out, so it has to be the last use of the canvas.
  std::vector<uint8_t> Take() { return std::move(px_); }
  int64_t w() const { return w_; }
  int64_t h() const { return h_; }

 private:
  int64_t w_;
  int64_t h_;
  std::vector<uint8_t> px_;
};

void PaintScreen(Canvas& c, uint32_t seed) {
  uint32_t s = seed * 2654435761u | 1;
  const int64_t w = c.w(), h = c.h();
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      c.Put(x, y, uint8_t(160 + y * 60 / h), uint8_t(90 + y * 40 / h), uint8_t(40 + x * 30 / w));
    }
  }
  // Later windows cover earlier ones. The picture depends on the order of the random draws, so
  // adding or moving a draw changes everything after it.
  for (int win = 0; win < 3; ++win) {
    const int64_t x0 = NextRandom(s) % (w / 2 + 1), y0 = NextRandom(s) % (h / 2 + 1);
    // For w = 90 the width is 30 to 60 and x0 is 0 to 45, so a window can reach x = 105 and be cut
    // off by Put.
    const int64_t ww = w / 3 + NextRandom(s) % (w / 3 + 1), hh = h / 3 + NextRandom(s) % (h / 3 + 1);
    const int64_t bar = std::max<int64_t>(2, h / 22);
    for (int64_t y = y0; y < y0 + hh; ++y) {
      for (int64_t x = x0; x < x0 + ww; ++x) {
        if (y < y0 + bar) {
          c.Put(x, y, 200, 120, 40);
        } else {
          c.Put(x, y, 255, 255, 255);
        }
      }
    }
    // Lines of "words": short runs of anti-aliased grey glyph pixels.
    for (int64_t line = y0 + bar + 4; line < y0 + hh - 4; line += 5) {
      // Text rows are 5 apart and 3 pixels high, which leaves two blank rows between them.
      int64_t x = x0 + 4;
      while (x < x0 + ww - 6) {
        const int64_t len = 2 + NextRandom(s) % 7;
        for (int64_t k = 0; k < len; ++k) {
          for (int64_t dy = 0; dy < 3; ++dy) {
            // About half of the pixels stay white and the others get a grey from 40 to 159.
            const uint8_t v = (NextRandom(s) & 1) ? uint8_t(40 + NextRandom(s) % 120) : 255;
            c.Put(x + k, line + dy, v, v, v);
          }
        }
        x += len + 2;
      }
    }
  }
  // Painted last so that it covers any window reaching the bottom; at least one row even in a tiny
  // picture.
  const int64_t taskbar = std::max<int64_t>(1, h / 18);
  for (int64_t y = h - taskbar; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) c.Put(x, y, 48, 48, 48);
  }
}

void PaintPhoto(Canvas& c, uint32_t seed) {
  uint32_t s = seed * 2654435761u | 1;
  // Seeds that differ by 97 share the same waves and differ in their noise.
  const double phase = seed % 97;
  for (int64_t y = 0; y < c.h(); ++y) {
    for (int64_t x = 0; x < c.w(); ++x) {
      const double fx = double(x) / c.w(), fy = double(y) / c.h();
      const double r = 128 + 70 * std::sin(6.1 * fx + 2.3 * fy + phase) + 40 * std::sin(17 * fx * fy);
      const double g = 120 + 60 * std::sin(3.7 * fy - 4.1 * fx) + 30 * std::cos(11 * fx + phase);
      const double b = 110 + 80 * std::cos(5.3 * fx * fx + 7 * fy);
      // Noise from -12 to 12 for each channel. Separate variables fix the order of the three
      // draws, which function arguments would not.
      const int n1 = int(NextRandom(s) % 25) - 12, n2 = int(NextRandom(s) % 25) - 12,
                n3 = int(NextRandom(s) % 25) - 12;
      c.Put(x, y, Clamp(b + n1), Clamp(g + n2), Clamp(r + n3));
    }
  }
}

// Splits one random draw over all four channels, so alpha varies from pixel to pixel too.
void PaintAlpha(Canvas& c, uint32_t seed) {
  uint32_t s = seed * 2654435761u | 1;
  for (int64_t y = 0; y < c.h(); ++y) {
    for (int64_t x = 0; x < c.w(); ++x) {
      const uint32_t v = NextRandom(s);
      c.Put(x, y, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24));
    }
  }
}

}  // namespace

// Returns width * height * 4 bytes, or an empty vector when either side is zero.
std::vector<uint8_t> MakePixels(PixelPattern pattern, uint32_t width, uint32_t height, uint32_t seed) {
  Canvas canvas(width, height);
  if (width == 0 || height == 0) return canvas.Take();
  switch (pattern) {
    case PixelPattern::Screen: PaintScreen(canvas, seed); break;
    case PixelPattern::Photo: PaintPhoto(canvas, seed); break;
    case PixelPattern::Alpha: PaintAlpha(canvas, seed); break;
  }
  return canvas.Take();
}

}  // namespace qv_engine_control
