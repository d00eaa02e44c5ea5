/*
 * Puts load on the event buffer from several threads, once with a consumer and a watcher running
 * alongside and once with producers alone. The first test checks order and numbering while
 * elements flow through, the second that the maximum holds when Puts race.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "CEventBuffer.h"

namespace {

struct Event {
  int producer = 0;
  int index = 0;
  int32_t seq = 0;
};

TEST(EventBufferStressTest, ProducersAndOneConsumerKeepOrderAndUniqueSequence) {
  helper::CEventBuffer<Event> buffer;
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 3000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        Event e{p, i, 0};
        buffer.Put(e);
      }
    });
  }
  // Size and Empty read the count under the lock while others put and get.
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching.load()) {
      const uint32_t size = buffer.Size();
      EXPECT_LE(size, static_cast<uint32_t>(kProducers * kPerProducer));
      if (buffer.Empty()) std::this_thread::yield();
    }
  });
  std::vector<int> next(kProducers, 0);
  std::set<int32_t> seqs;
  // Starts at 0, so the first number taken out must already be above it.
  int32_t last_seq = 0;
  int got = 0;
  while (got < kProducers * kPerProducer) {
    Event e;
    ASSERT_TRUE(buffer.Get(e, 30000));
    // next[p] is the index due from producer p; elements of different producers may mix freely.
    EXPECT_EQ(e.index, next[e.producer]++);  // per-producer order kept
    EXPECT_GT(e.seq, last_seq);              // numbered in queue order
    last_seq = e.seq;
    seqs.insert(e.seq);
    ++got;
  }
  for (auto& t : producers) t.join();
  watching.store(false);
  watcher.join();
  EXPECT_EQ(seqs.size(), static_cast<size_t>(kProducers * kPerProducer));
  // With 12000 distinct rising numbers, the first must be 1, which holds because no other test
  // puts this Event type.
  EXPECT_EQ(*seqs.begin(), 1);
  EXPECT_TRUE(buffer.Empty());
}

TEST(EventBufferStressTest, ConcurrentPutsRespectTheMaximum) {
  helper::CEventBuffer<int> buffer(100);
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  // Nothing is taken out, so of 4 * 200 = 800 Puts the first 101 succeed: a Put is refused only
  // when the count is already above 100. The other 699 throw.
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        try {
          buffer.Put(i);
        } catch (const std::exception&) {
          ++refused;
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(buffer.Size(), 101u);
  EXPECT_EQ(refused.load(), 800 - 101);
}

}  // namespace
