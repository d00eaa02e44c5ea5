#include "js_event_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace lumora_addon {
namespace {

using AddResult = JsEventQueue::AddResult;

JSCallEvent Named(const char* name) {
  JSCallEvent e;
  e.name = name;
  return e;
}

std::string Take(JsEventQueue& q) {
  JSCallEvent e;
  return q.Get(e, 0) ? e.name : std::string("<none>");
}

TEST(JsEventQueue, QueuesInOrderWithConsecutiveSeq) {
  JsEventQueue q(16);
  JSCallEvent a = Named("a"), b = Named("b");
  ASSERT_EQ(q.Add(a), AddResult::kQueued);
  ASSERT_EQ(q.Add(b), AddResult::kQueued);
  EXPECT_EQ(b.seq, a.seq + 1);
  JSCallEvent out;
  ASSERT_TRUE(q.Get(out, 0));
  EXPECT_EQ(out.name, "a");
  EXPECT_EQ(out.seq, a.seq);
  EXPECT_EQ(Take(q), "b");
  EXPECT_FALSE(q.Get(out, 10));
}

TEST(JsEventQueue, StoppedQueueDropsAndUsesNoSeq) {
  JsEventQueue q(16);
  JSCallEvent a = Named("a"), dropped = Named("dropped"), c = Named("c");
  ASSERT_EQ(q.Add(a), AddResult::kQueued);
  q.Stop();
  EXPECT_TRUE(q.stopped());
  EXPECT_EQ(q.Add(dropped), AddResult::kStopped);
  EXPECT_EQ(dropped.seq, 0);
  q.Resume();
  ASSERT_EQ(q.Add(c), AddResult::kQueued);
  EXPECT_EQ(c.seq, a.seq + 1);
  EXPECT_EQ(Take(q), "a");
  EXPECT_EQ(Take(q), "c");
}

TEST(JsEventQueue, RestartDropsOnlyWhatAStoppedQueueHeld) {
  JsEventQueue q(16);
  JSCallEvent early = Named("early");
  ASSERT_EQ(q.Add(early), AddResult::kQueued);
  q.Restart();  // never stopped: events before the first delivery stay
  EXPECT_EQ(q.Size(), 1u);

  q.Stop();
  q.Restart();  // stale: meant for the delivery that stopped
  EXPECT_FALSE(q.stopped());
  EXPECT_EQ(q.Size(), 0u);
  JSCallEvent fresh = Named("fresh");
  ASSERT_EQ(q.Add(fresh), AddResult::kQueued);
  EXPECT_EQ(Take(q), "fresh");
}

TEST(JsEventQueue, FullQueueFailsWithoutThrowing) {
  JsEventQueue q(1);  // holds at most the maximum plus one
  JSCallEvent e1 = Named("1"), e2 = Named("2"), e3 = Named("3");
  ASSERT_EQ(q.Add(e1), AddResult::kQueued);
  ASSERT_EQ(q.Add(e2), AddResult::kQueued);
  std::string error;
  EXPECT_EQ(q.Add(e3, &error), AddResult::kFailed);
  EXPECT_EQ(error, "CEventBuffer size Exceed max buffer.");
  EXPECT_EQ(q.Add(e3), AddResult::kFailed);  // no error text wanted: still no throw
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(Take(q), "1");
  EXPECT_EQ(q.Add(e3), AddResult::kQueued);
}

// A waiting taker must see a stop at once, not after its time-out: Wake ends
// the wait in progress, and a Wake that comes first is kept for the next Get.
TEST(JsEventQueue, WakeEndsTheWaitInProgressOrTheNextOne) {
  JsEventQueue q(16);
  constexpr int64_t kLongWaitMs = 600000;
  auto waiting = std::async(std::launch::async, [&q] {
    JSCallEvent e;
    return q.Get(e, kLongWaitMs);
  });
  // Repeated until the taker has seen one: it may not be waiting yet.
  while (waiting.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) q.Wake();
  EXPECT_FALSE(waiting.get());

  JSCallEvent a = Named("a");
  q.Wake();
  ASSERT_EQ(q.Add(a), AddResult::kQueued);
  JSCallEvent out;
  EXPECT_FALSE(q.Get(out, kLongWaitMs)) << "the earlier wake-up was lost";
  EXPECT_EQ(Take(q), "a") << "a wake-up takes no event";
}

}  // namespace
}  // namespace lumora_addon
