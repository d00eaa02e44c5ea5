#include "utils/sync_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv_framework::kPopOk;
using qv_framework::kPopStopped;
using qv_framework::kPopTimeout;
using qv_framework::SyncQueue;

constexpr auto kDeadline = 10s;

// Waits (with a deadline) until the condition holds.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SyncQueueTest, TimedPopOnEmptyQueueTimesOut) {
  SyncQueue<int> q;
  int out = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.Pop(out, 1), kPopTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms);
  EXPECT_EQ(out, -1);
  EXPECT_EQ(q.Pop(out, 0), kPopTimeout);
  EXPECT_EQ(q.Pop(out, -5), kPopTimeout);
}

TEST(SyncQueueTest, HugeWaitStillWaitsForAnElement) {
  SyncQueue<int> q;
  auto popper = std::async(std::launch::async, [&] {
    int out = -1;
    const int rc = q.Pop(out, INT64_MAX);
    return std::make_pair(rc, out);
  });
  EXPECT_EQ(popper.wait_for(50ms), std::future_status::timeout);
  q.Push(9);
  ASSERT_EQ(popper.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(popper.get(), std::make_pair(kPopOk, 9));
}

TEST(SyncQueueTest, FifoOrder) {
  SyncQueue<int> q;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Push(i));
  for (int i = 0; i < 100; ++i) {
    int out = -1;
    ASSERT_EQ(q.Pop(out, 0), kPopOk);
    EXPECT_EQ(out, i);
  }
}

TEST(SyncQueueTest, StoppedQueueReportsStopAndKeepsElementsUntilStart) {
  SyncQueue<int> q;
  q.Push(1);
  q.Push(2);
  q.Stop();
  int out = -1;
  EXPECT_EQ(q.Pop(out, 100), kPopStopped);
  EXPECT_EQ(q.Pop(out), kPopStopped);
  EXPECT_EQ(out, -1);
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_FALSE(q.Push(3));  // dropped, and the caller is told
  EXPECT_EQ(q.Size(), 2u);
  q.Start();
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Pop(out, 0), kPopTimeout);
  EXPECT_TRUE(q.Push(4));
  EXPECT_EQ(q.Pop(out, 0), kPopOk);
  EXPECT_EQ(out, 4);
}

TEST(SyncQueueTest, BlockingPopReturnsStopWhenStopped) {
  SyncQueue<int> q;
  auto popper = std::async(std::launch::async, [&] {
    int out = 0;
    return q.Pop(out);
  });
  EXPECT_EQ(popper.wait_for(50ms), std::future_status::timeout);
  q.Stop();
  ASSERT_EQ(popper.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(popper.get(), kPopStopped);
}

TEST(SyncQueueTest, PushBeyondCapacityBlocksUntilPop) {
  SyncQueue<int> q;
  for (uint32_t i = 0; i < qv_framework::kSyncQueueCapacity; ++i) ASSERT_TRUE(q.Push(static_cast<int>(i)));
  auto pusher = std::async(std::launch::async, [&] { return q.Push(-1); });
  EXPECT_EQ(pusher.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Size(), qv_framework::kSyncQueueCapacity);
  int out = -2;
  ASSERT_EQ(q.Pop(out, 0), kPopOk);
  EXPECT_EQ(out, 0);
  ASSERT_EQ(pusher.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(pusher.get());
  EXPECT_EQ(q.Size(), qv_framework::kSyncQueueCapacity);
}

TEST(SyncQueueTest, StopReleasesBlockedPusherWithoutQueueing) {
  SyncQueue<int> q;
  for (uint32_t i = 0; i < qv_framework::kSyncQueueCapacity; ++i) q.Push(1);
  auto pusher = std::async(std::launch::async, [&] { return q.Push(-1); });
  EXPECT_EQ(pusher.wait_for(50ms), std::future_status::timeout);
  q.Stop();
  ASSERT_EQ(pusher.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(pusher.get());
  EXPECT_EQ(q.Size(), qv_framework::kSyncQueueCapacity);
}

TEST(SyncQueueTest, BlockedPushersAppendInTurnAfterFullQueue) {
  SyncQueue<int> q(2);
  q.Push(0);
  q.Push(1);
  std::vector<std::future<bool>> pushers;
  // Start the pushers one at a time so each is known to wait before the next.
  for (int i = 2; i < 5; ++i) {
    pushers.push_back(std::async(std::launch::async, [&q, i] { return q.Push(i); }));
    EXPECT_EQ(pushers.back().wait_for(20ms), std::future_status::timeout);
  }
  std::vector<int> seen;
  while (seen.size() < 5) {
    int out = -1;
    ASSERT_EQ(q.Pop(out, 10000), kPopOk);
    seen.push_back(out);
  }
  for (auto& p : pushers) EXPECT_TRUE(p.get());
  // The first two stay first; every element arrives exactly once.
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[1], 1);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SyncQueueTest, BracedAndCopiedElements) {
  SyncQueue<std::pair<int, std::string>> q;
  EXPECT_TRUE(q.Push({1, "one"}));
  const std::pair<int, std::string> two{2, "two"};
  EXPECT_TRUE(q.Push(two));
  std::pair<int, std::string> out;
  ASSERT_EQ(q.Pop(out, 0), kPopOk);
  EXPECT_EQ(out.second, "one");
  ASSERT_EQ(q.Pop(out, 0), kPopOk);
  EXPECT_EQ(out.second, "two");
  EXPECT_EQ(two.second, "two");
}

TEST(SyncQueueTest, MoveOnlyElements) {
  SyncQueue<std::unique_ptr<int>> q;
  EXPECT_TRUE(q.Push(std::make_unique<int>(7)));
  std::unique_ptr<int> out;
  ASSERT_EQ(q.Pop(out, 0), kPopOk);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 7);
}

TEST(CommitTaskTest, RunsOnDrainingThreadAndReturnsValue) {
  qv_framework::TaskQueue q;
  std::thread drain([&] {
    std::function<void()> fn;
    while (q.Pop(fn) == kPopOk) fn();
  });
  auto future = qv_framework::CommitTask(q, [] { return std::this_thread::get_id(); });
  ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(future.get(), drain.get_id());
  auto value = CommitTask(q, [] { return 41 + 1; });
  EXPECT_EQ(value.get(), 42);
  auto thrown = CommitTask(q, []() -> int { throw std::runtime_error("boom"); });
  try {
    thrown.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  auto unit = CommitTask(q, [] {});
  EXPECT_NO_THROW(unit.get());
  q.Stop();
  drain.join();
}

TEST(CommitTaskTest, StoppedQueueGivesBrokenPromise) {
  qv_framework::TaskQueue q;
  q.Stop();
  bool ran = false;
  auto future = qv_framework::CommitTask(q, [&ran] {
    ran = true;
    return 1;
  });
  ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
  try {
    future.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
  EXPECT_FALSE(ran);
}

TEST(CommitTaskTest, TaskLeftInQueueAtStartIsBrokenToo) {
  qv_framework::TaskQueue q;
  auto future = qv_framework::CommitTask(q, [] { return 1; });
  q.Stop();
  q.Start();  // discards the queued task
  ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
  EXPECT_THROW(future.get(), std::future_error);
}

}  // namespace
