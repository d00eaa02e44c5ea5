// Engine threads adding while delivery stops and starts again: once Stop has
// returned nothing more is queued, nothing queued is lost, and seq and
// per-thread order hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "js_event_queue.h"

namespace lumora_addon {
namespace {

constexpr int kProducers = 8;
constexpr int kRounds = 150;
constexpr auto kRunTime = std::chrono::microseconds(500);
constexpr auto kQuietTime = std::chrono::microseconds(300);

TEST(JsEventQueueStress, NothingIsQueuedAfterAStopAndNothingQueuedIsLost) {
  JsEventQueue q(1u << 30);
  std::atomic<bool> done{false};
  std::vector<std::atomic<long>> queued(kProducers);
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; !done.load(std::memory_order_relaxed); ++i) {
        JSCallEvent e;
        e.name = "onEnterRoom";
        e.int1 = t;
        e.int2 = i;
        if (q.Add(e) == JsEventQueue::AddResult::kQueued) queued[t].fetch_add(1);
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }

  std::vector<int> last_index(kProducers, -1);
  int32_t last_seq = 0;
  long taken = 0;
  auto drain = [&] {
    JSCallEvent e;
    while (q.Get(e, 0)) {
      ++taken;
      ASSERT_GT(e.seq, last_seq);
      last_seq = e.seq;
      ASSERT_GT(e.int2, last_index[e.int1]) << "thread " << e.int1;
      last_index[e.int1] = e.int2;
    }
  };

  for (int round = 0; round < kRounds; ++round) {
    q.Restart();  // empty here: every earlier round was drained
    std::this_thread::sleep_for(kRunTime);
    q.Stop();
    const uint32_t at_stop = q.Size();
    std::this_thread::sleep_for(kQuietTime);
    ASSERT_EQ(q.Size(), at_stop) << "queued after the stop, round " << round;
    drain();
  }
  done.store(true);
  for (auto& p : producers) p.join();
  drain();

  long total = 0;
  for (auto& n : queued) total += n.load();
  EXPECT_EQ(taken, total);
  EXPECT_GT(total, 0);
}

}  // namespace
}  // namespace lumora_addon
