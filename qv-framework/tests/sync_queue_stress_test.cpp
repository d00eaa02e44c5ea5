/*
 * Stress tests for the blocking queue and for tasks committed through it. Producers and consumers
 * share a small bounded queue, and counts and sums show that nothing is lost or repeated. Consumer
 * loops run until Pop reports a stop, so each test calls Stop before joining them. A stopped queue
 * no longer hands out what it holds, so work that must be done has to finish first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "utils/sync_queue.h"

namespace {

using qv_framework::kPopOk;
using qv_framework::kPopStopped;

TEST(SyncQueueStressTest, ManyProducersAndConsumersLoseNothing) {
  // Far smaller than the 20000 elements, so producers can run into a full queue and have to wait.
  qv_framework::SyncQueue<int> q(64);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  std::atomic<long long> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      int value = 0;
      while (q.Pop(value) == kPopOk) {
        sum += value;
        ++taken;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // The values are 1 to 20000 without repeats: producer 3 ends at 3 * 5000 + 5000 = 20000.
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(q.Push(p * kPerProducer + i));
    });
  }
  // Size reads the count under the lock while others push and pop.
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching.load()) EXPECT_LE(q.Size(), q.Capacity());
  });
  for (auto& t : producers) t.join();
  watching.store(false);
  watcher.join();
  // Wait (with a deadline) for the consumers to drain before stopping.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (taken.load() < kProducers * kPerProducer && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  // Consumers blocked on the empty queue would otherwise never return and the joins would hang.
  q.Stop();
  for (auto& t : consumers) t.join();
  const long long n = static_cast<long long>(kProducers) * kPerProducer;
  EXPECT_EQ(taken.load(), n);
  // For 20000 elements the sum is 20000 * 20001 / 2 = 200010000. With the count, it exposes an
  // element lost while another is taken twice.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(SyncQueueStressTest, StopReleasesEveryWaiter) {
  qv_framework::SyncQueue<int> q(1);
  // Fills the single slot, so the pushes below can't succeed.
  q.Push(0);
  std::atomic<int> pushes_refused{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (!q.Push(1)) ++pushes_refused;
    });
  }
  qv_framework::SyncQueue<int> empty;
  std::atomic<int> pops_stopped{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      int v = 0;
      if (empty.Pop(v) == kPopStopped) ++pops_stopped;
    });
  }
  // No wait is needed first: a thread that arrives after Stop gets the same answer as one already
  // blocked.
  q.Stop();
  empty.Stop();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(pushes_refused.load(), 4);
  EXPECT_EQ(pops_stopped.load(), 4);
}

TEST(SyncQueueStressTest, CommitTaskFromManyThreads) {
  qv_framework::TaskQueue q;
  std::thread loop([&] {
    std::function<void()> fn;
    while (q.Pop(fn) == kPopOk) fn();
  });
  int counter = 0;  // only touched on the loop thread
  std::vector<std::thread> callers;
  std::atomic<int> done{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto f = qv_framework::CommitTask(q, [&counter] { return ++counter; });
        // The task returns the incremented counter, at least 1. Waiting on get means a caller has
        // one task outstanding at a time.
        if (f.get() > 0) ++done;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(done.load(), 2000);
  // The counter isn't atomic, so it is read by a task on the loop thread. This has to come before
  // Stop, after which tasks are refused.
  EXPECT_EQ(qv_framework::CommitTask(q, [&counter] { return counter; }).get(), 2000);
  q.Stop();
  loop.join();
}

}  // namespace
