/*
 * Tests the queue's contract case by case: order, timeouts, capacity, stop and restart, bulk pops,
 * and tasks whose results come back through futures. Blocking calls run in std::async. A short
 * wait that times out shows the call is still pending, then the test triggers the event that
 * should release it and waits with a deadline. Stop takes precedence over queued elements and
 * refuses new ones, while Start discards what was left and makes the queue usable again.
 */
#include "utils/sync_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <deque>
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

// Upper limit for events that should happen soon. It is generous so that a slow machine doesn't
// fail the test, while a lost wake-up is reported at the first check.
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
  // The wait is in milliseconds, and the call may not give up before the time has passed.
  EXPECT_EQ(q.Pop(out, 1), kPopTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms);
  // A pop that finds nothing leaves the output as it was.
  EXPECT_EQ(out, -1);
  // Zero or a negative wait means a single look without blocking.
  EXPECT_EQ(q.Pop(out, 0), kPopTimeout);
  EXPECT_EQ(q.Pop(out, -5), kPopTimeout);
}

TEST(SyncQueueTest, HugeWaitStillWaitsForAnElement) {
  SyncQueue<int> q;
  auto popper = std::async(std::launch::async, [&] {
    int out = -1;
    // Adding this many milliseconds to the current time would overflow, so the queue must not
    // compute a plain deadline from it. An overflow could end up in the past and look like an
    // immediate timeout.
    const int rc = q.Pop(out, INT64_MAX);
    return std::make_pair(rc, out);
  });
  // Still pending after 50 ms, so the huge wait wasn't taken as already expired.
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
  // Stop wins although two elements are queued, and the 100 ms wait doesn't change the result.
  EXPECT_EQ(q.Pop(out, 100), kPopStopped);
  EXPECT_EQ(q.Pop(out), kPopStopped);
  EXPECT_EQ(out, -1);
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_FALSE(q.Push(3));  // dropped, and the caller is told
  EXPECT_EQ(q.Size(), 2u);
  // Start empties the queue, so the size goes from 2 to 0 and the next pop times out instead of
  // returning 1.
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
    // Without a wait argument Pop blocks until an element or a stop arrives.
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
  // The queue is full, so this push has to wait for a free slot.
  auto pusher = std::async(std::launch::async, [&] { return q.Push(-1); });
  EXPECT_EQ(pusher.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Size(), qv_framework::kSyncQueueCapacity);
  int out = -2;
  ASSERT_EQ(q.Pop(out, 0), kPopOk);
  // The oldest element leaves first; the waiting -1 goes in at the back.
  EXPECT_EQ(out, 0);
  ASSERT_EQ(pusher.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(pusher.get());
  // One popped and one pushed by the released thread, so the queue is full again.
  EXPECT_EQ(q.Size(), qv_framework::kSyncQueueCapacity);
}

TEST(SyncQueueTest, PopAllTakesEveryElementInOrderBehindWhatOutHolds) {
  SyncQueue<int> q;
  // Starts non-empty to show that bulk pops append to the container and don't replace its
  // contents.
  std::deque<int> out{-1};
  EXPECT_EQ(q.TryPopAll(out), kPopTimeout);
  EXPECT_EQ(q.PopAll(out, 0), kPopTimeout);
  for (int i = 0; i < 5; ++i) q.Push(i);
  ASSERT_EQ(q.TryPopAll(out), kPopOk);
  EXPECT_EQ(out, (std::deque<int>{-1, 0, 1, 2, 3, 4}));
  EXPECT_EQ(q.Size(), 0u);
  std::deque<int> empty;
  q.Push(7);
  ASSERT_EQ(q.PopAll(empty), kPopOk);
  EXPECT_EQ(empty, (std::deque<int>{7}));
  // At most `max`: the rest stays queued, in order.
  for (int i = 10; i < 15; ++i) q.Push(i);
  std::deque<int> some;
  // Of 10 to 14 the first call takes 10 and 11, the second 12 and 13, and the last one the
  // remaining 14.
  ASSERT_EQ(q.TryPopAll(some, 2), kPopOk);
  ASSERT_EQ(q.PopAll(some, 0, 2), kPopOk);
  EXPECT_EQ(some, (std::deque<int>{10, 11, 12, 13}));
  ASSERT_EQ(q.PopAllWaiting(some, 5), kPopOk);
  EXPECT_EQ(some, (std::deque<int>{10, 11, 12, 13, 14}));
  EXPECT_EQ(q.Size(), 0u);
}

TEST(SyncQueueTest, PopAllWaitsForAnElementAndStopsOnStop) {
  SyncQueue<int> q;
  std::deque<int> out;
  // The push must end this wait early; sleeping through the full minute would miss the deadline
  // below.
  auto popper = std::async(std::launch::async, [&] { return q.PopAll(out, 60000); });
  EXPECT_EQ(popper.wait_for(20ms), std::future_status::timeout);
  q.Push(3);
  ASSERT_EQ(popper.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(popper.get(), kPopOk);
  EXPECT_EQ(out, (std::deque<int>{3}));

  auto blocked = std::async(std::launch::async, [&] { return q.PopAll(out); });
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  q.Stop();
  ASSERT_EQ(blocked.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(blocked.get(), kPopStopped);
  q.Push(9);  // refused while stopped
  // An empty stopped queue reports the stop, not a timeout, so a polling loop can tell when to
  // end.
  EXPECT_EQ(q.TryPopAll(out), kPopStopped);
}

TEST(SyncQueueTest, PopAllReleasesEveryBlockedPusher) {
  SyncQueue<int> q(2);
  q.Push(0);
  q.Push(1);
  auto first = std::async(std::launch::async, [&] { return q.Push(2); });
  auto second = std::async(std::launch::async, [&] { return q.Push(3); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  std::deque<int> out;
  // One call frees two slots, so both pushers have to be woken. Waking one would leave the other
  // blocked, as no later pop comes.
  ASSERT_EQ(q.TryPopAll(out), kPopOk);
  EXPECT_EQ(out, (std::deque<int>{0, 1}));
  ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(q.Size(), 2u);
}

TEST(SyncQueueTest, StopReleasesBlockedPusherWithoutQueueing) {
  SyncQueue<int> q;
  for (uint32_t i = 0; i < qv_framework::kSyncQueueCapacity; ++i) q.Push(1);
  auto pusher = std::async(std::launch::async, [&] { return q.Push(-1); });
  EXPECT_EQ(pusher.wait_for(50ms), std::future_status::timeout);
  q.Stop();
  ASSERT_EQ(pusher.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(pusher.get());
  // The size stays at capacity: the refused -1 wasn't added, and the elements already queued were
  // kept.
  EXPECT_EQ(q.Size(), qv_framework::kSyncQueueCapacity);
}

TEST(SyncQueueTest, BlockedPushersAppendInTurnAfterFullQueue) {
  SyncQueue<int> q(2);
  q.Push(0);
  q.Push(1);
  std::vector<std::future<bool>> pushers;
  // Start the pushers one at a time so each is known to wait before the next.
  for (int i = 2; i < 5; ++i) {
    // The loop variable is captured by value because the thread may read it after the loop has
    // moved on.
    pushers.push_back(std::async(std::launch::async, [&q, i] { return q.Push(i); }));
    EXPECT_EQ(pushers.back().wait_for(20ms), std::future_status::timeout);
  }
  std::vector<int> seen;
  while (seen.size() < 5) {
    int out = -1;
    // The wait covers the time a released pusher needs to add its element after a slot becomes
    // free.
    ASSERT_EQ(q.Pop(out, 10000), kPopOk);
    seen.push_back(out);
  }
  for (auto& p : pushers) EXPECT_TRUE(p.get());
  // The first two stay first; every element arrives exactly once.
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[1], 1);
  // The order in which blocked pushers get their turn isn't promised, so 2, 3 and 4 are compared
  // after sorting.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SyncQueueTest, BracedAndCopiedElements) {
  SyncQueue<std::pair<int, std::string>> q;
  // A braced list has no type of its own, so this compiles only if Push has an overload taking the
  // element type itself.
  EXPECT_TRUE(q.Push({1, "one"}));
  const std::pair<int, std::string> two{2, "two"};
  EXPECT_TRUE(q.Push(two));
  std::pair<int, std::string> out;
  ASSERT_EQ(q.Pop(out, 0), kPopOk);
  EXPECT_EQ(out.second, "one");
  ASSERT_EQ(q.Pop(out, 0), kPopOk);
  EXPECT_EQ(out.second, "two");
  // Pushing a named object copies it; the original must keep its text.
  EXPECT_EQ(two.second, "two");
}

TEST(SyncQueueTest, MoveOnlyElements) {
  SyncQueue<std::unique_ptr<int>> q;
  // A unique_ptr can't be copied, so Push and Pop have to move the element all the way through.
  EXPECT_TRUE(q.Push(std::make_unique<int>(7)));
  std::unique_ptr<int> out;
  ASSERT_EQ(q.Pop(out, 0), kPopOk);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 7);
}

TEST(CommitTaskTest, RunsOnDrainingThreadAndReturnsValue) {
  qv_framework::TaskQueue q;
  // Stands in for a worker loop: it runs tasks one after another until Stop makes Pop return
  // something other than kPopOk.
  std::thread drain([&] {
    std::function<void()> fn;
    while (q.Pop(fn) == kPopOk) fn();
  });
  auto future = qv_framework::CommitTask(q, [] { return std::this_thread::get_id(); });
  ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
  // The thread id proves that the task ran on the draining thread and not inside CommitTask.
  EXPECT_EQ(future.get(), drain.get_id());
  auto value = CommitTask(q, [] { return 41 + 1; });
  EXPECT_EQ(value.get(), 42);
  // The exception must travel into the future. If it left the task, it would end the drain thread
  // and the whole process.
  auto thrown = CommitTask(q, []() -> int { throw std::runtime_error("boom"); });
  try {
    thrown.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  // A task without a result still completes its future, and shows that the loop survived the
  // throwing task.
  auto unit = CommitTask(q, [] {});
  EXPECT_NO_THROW(unit.get());
  q.Stop();
  drain.join();
}

TEST(CommitTaskTest, StoppedQueueGivesBrokenPromise) {
  qv_framework::TaskQueue q;
  q.Stop();
  bool ran = false;
  // The push is refused, so the task is destroyed without running. That breaks its promise and
  // makes the future ready with an error, so a caller isn't left waiting forever.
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
  // Nothing drains this queue, so the task is accepted and stays there until Start throws it away.
  auto future = qv_framework::CommitTask(q, [] { return 1; });
  q.Stop();
  q.Start();  // discards the queued task
  ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
  EXPECT_THROW(future.get(), std::future_error);
}

}  // namespace
