/*
 * Checks the event buffer, a first-in first-out queue whose Get waits up to a given number of
 * milliseconds and whose Put throws when the queue is full. Put refuses only while the count is
 * above the maximum, so a buffer holds one element more than its maximum. Element types with a
 * `seq` member are numbered as they are put, from a counter shared by the buffers of that type.
 * The waiting tests run Get on a second thread and put or clear from the test's own.
 */
#include "CEventBuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <string>
#include <thread>
#include <type_traits>

namespace {

using namespace std::chrono_literals;
// Limit for waits that should end almost at once. It is well below the 60000 ms given to Get, so a
// missed wake-up fails the test instead of passing late.
constexpr auto kDeadline = 10s;

// The statistics library's kind of record: no sequence number.
struct Plain {
  int value = 0;
  std::string text;
};

// The add-on's kind: Put stamps `seq`.
struct Sequenced {
  int value = 0;
  int32_t seq = 0;
};

// A second sequenced type has a counter of its own.
struct OtherSequenced {
  int32_t seq = 0;
};

// Whether elements are numbered is settled at compile time from the element type. The virtual
// destructor lets a derived buffer be deleted through a pointer to its base.
static_assert(!helper::CEventBuffer<Plain>::kStampsSequence);
static_assert(helper::CEventBuffer<Sequenced>::kStampsSequence);
static_assert(std::has_virtual_destructor_v<helper::CEventBuffer<Plain>>);

// Passes only if `put` throws a std::exception with exactly this text, so a change of the message
// breaks the tests that use it. A failure is recorded but does not end the calling test.
void ExpectFull(const std::function<void()>& put) {
  try {
    put();
    ADD_FAILURE() << "Put did not throw";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "CEventBuffer size Exceed max buffer.");
  }
}

// An element handed over is moved in; a refused one stays with its caller.
TEST(EventBufferTest, HandedOverElementsAreMovedInAndRefusedOnesKept) {
  helper::CEventBuffer<Plain> buffer(0);
  // 100 characters are too long for the string's internal storage in the common libraries, so a
  // move would visibly empty the source.
  Plain first{1, std::string(100, 'a')};
  EXPECT_TRUE(buffer.Put(std::move(first)));
  Plain second{2, std::string(100, 'b')};
  // std::move alone moves nothing; the buffer must check for room before it takes the element, or
  // `second` would be lost to the caller.
  ExpectFull([&] { buffer.Put(std::move(second)); });
  EXPECT_EQ(second.text, std::string(100, 'b'));
  Plain out;
  ASSERT_TRUE(buffer.Get(out, 0));
  EXPECT_EQ(out.value, 1);
  EXPECT_EQ(out.text, std::string(100, 'a'));
  EXPECT_TRUE(buffer.Empty());
}

// The count is compared before the element is added: 0, 1 and 2 are not above 2, so three go in,
// and 3 is above 2, so the fourth throws.
TEST(EventBufferTest, MaximumTwoHoldsThreeAndRefusesTheFourth) {
  helper::CEventBuffer<Plain> buffer(2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(buffer.Put(Plain{i, "x"}));
  EXPECT_EQ(buffer.Size(), 3u);
  ExpectFull([&] { buffer.Put(Plain{3, "y"}); });
  EXPECT_EQ(buffer.Size(), 3u);
  for (int i = 0; i < 3; ++i) {
    Plain out;
    ASSERT_TRUE(buffer.Get(out, 0));
    EXPECT_EQ(out.value, i);
  }
  EXPECT_TRUE(buffer.Empty());
}

TEST(EventBufferTest, MaximumZeroHoldsOne) {
  helper::CEventBuffer<Plain> buffer(0);
  EXPECT_TRUE(buffer.Put(Plain{}));
  ExpectFull([&] { buffer.Put(Plain{}); });
}

TEST(EventBufferTest, DefaultMaximum) {
  helper::CEventBuffer<Plain> buffer;
  EXPECT_EQ(buffer.MaxSize(), 1073741824u);
}

// On a timeout `out` must keep its old contents, so a caller can only rely on it after Get
// returned true.
TEST(EventBufferTest, GetTimesOutAndLeavesOutUnchanged) {
  helper::CEventBuffer<Plain> buffer;
  Plain out{7, "keep"};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(buffer.Get(out, 100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(out.value, 7);
  EXPECT_EQ(out.text, "keep");
}

TEST(EventBufferTest, PutDuringWaitWakesGet) {
  helper::CEventBuffer<Plain> buffer;
  auto getter = std::async(std::launch::async, [&] {
    Plain out;
    const bool ok = buffer.Get(out, 60000);
    return std::make_pair(ok, out.value);
  });
  // Still waiting after 50 ms, so the result below comes from the Put and not from an early
  // return.
  EXPECT_EQ(getter.wait_for(50ms), std::future_status::timeout);
  buffer.Put(Plain{5, ""});
  ASSERT_EQ(getter.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(getter.get(), std::make_pair(true, 5));
}

// INT64_MAX milliseconds do not fit in a 64-bit count of nanoseconds. A deadline computed
// carelessly would overflow into the past and Get would return at once with -1.
TEST(EventBufferTest, HugeTimeoutStillWaitsForAnElement) {
  helper::CEventBuffer<Plain> buffer;
  auto getter = std::async(std::launch::async, [&] {
    Plain out;
    return buffer.Get(out, INT64_MAX) ? out.value : -1;
  });
  EXPECT_EQ(getter.wait_for(50ms), std::future_status::timeout);
  buffer.Put(Plain{6, ""});
  ASSERT_EQ(getter.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(getter.get(), 6);
}

TEST(EventBufferTest, NonEmptyGetDoesNotWaitAndKeepsOrder) {
  helper::CEventBuffer<Plain> buffer;
  for (int i = 0; i < 50; ++i) buffer.Put(Plain{i, std::to_string(i)});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    Plain out;
    ASSERT_TRUE(buffer.Get(out, 60000));
    EXPECT_EQ(out.value, i);
    EXPECT_EQ(out.text, std::to_string(i));
  }
  // A single Get that waited out its 60 seconds would already exceed this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline);
}

// Lowering the maximum drops nothing. With five elements and a maximum of 2, three must be taken
// before Put accepts again.
TEST(EventBufferTest, LoweredMaximumKeepsElementsAndRefusesUntilDrained) {
  helper::CEventBuffer<Plain> buffer;
  for (int i = 0; i < 5; ++i) buffer.Put(Plain{i, ""});
  buffer.SetMaxSize(2);
  EXPECT_EQ(buffer.Size(), 5u);
  Plain out;
  ExpectFull([&] { buffer.Put(Plain{}); });  // 5 > 2
  buffer.Get(out, 0);
  ExpectFull([&] { buffer.Put(Plain{}); });  // 4 > 2
  buffer.Get(out, 0);
  ExpectFull([&] { buffer.Put(Plain{}); });  // 3 > 2
  buffer.Get(out, 0);
  EXPECT_TRUE(buffer.Put(Plain{9, ""}));     // 2 is not above 2
  EXPECT_EQ(buffer.Size(), 3u);
}

TEST(EventBufferTest, ClearEmptiesAndWaitingGetKeepsWaiting) {
  helper::CEventBuffer<Plain> buffer;
  buffer.Clear();
  EXPECT_TRUE(buffer.Empty());
  for (int i = 0; i < 3; ++i) buffer.Put(Plain{i, ""});
  buffer.Clear();
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_TRUE(buffer.Empty());
  auto getter = std::async(std::launch::async, [&] {
    Plain out;
    return buffer.Get(out, 60000) ? out.value : -1;
  });
  EXPECT_EQ(getter.wait_for(50ms), std::future_status::timeout);
  // Clearing while a Get waits neither ends that wait nor hands it an element; only the Put below
  // does.
  buffer.Clear();
  EXPECT_EQ(getter.wait_for(50ms), std::future_status::timeout);
  buffer.Put(Plain{11, ""});
  ASSERT_EQ(getter.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(getter.get(), 11);
}

// The counter outlives a single buffer, so the expected numbers hold only because no other test
// puts a Sequenced element. A new test that needs numbering should define its own type.
TEST(EventBufferTest, SequenceStartsAtOneAndIsWrittenIntoCallersElement) {
  helper::CEventBuffer<Sequenced> buffer(1);
  Sequenced first{10, 0};
  // Passing an lvalue lets Put write the number back into the caller's element as well as into the
  // stored one.
  buffer.Put(first);
  EXPECT_EQ(first.seq, 1);
  Sequenced second{20, 0};
  buffer.Put(second);
  EXPECT_EQ(second.seq, 2);
  // Refused: no number used up, caller's element untouched.
  Sequenced refused{30, -7};
  ExpectFull([&] { buffer.Put(refused); });
  EXPECT_EQ(refused.seq, -7);
  Sequenced out;
  ASSERT_TRUE(buffer.Get(out, 0));
  EXPECT_EQ(out.value, 10);
  EXPECT_EQ(out.seq, 1);
  Sequenced third{40, 0};
  buffer.Put(third);  // count 1 is not above 1
  EXPECT_EQ(third.seq, 3);
  ASSERT_TRUE(buffer.Get(out, 0));
  EXPECT_EQ(out.seq, 2);
  // An element handed over is numbered from the same counter.
  buffer.Put(Sequenced{50, 0});
  // `third`, number 3, is still ahead of the element just handed over, so that one comes out
  // second with number 4.
  ASSERT_TRUE(buffer.Get(out, 0));
  EXPECT_EQ(out.seq, 3);
  ASSERT_TRUE(buffer.Get(out, 0));
  EXPECT_EQ(out.value, 50);
  EXPECT_EQ(out.seq, 4);
}

// Puts that alternate between two buffers get 1, 2, 3 in call order. Starting at 1 also shows that
// the numbers used up by Sequenced do not count here.
TEST(EventBufferTest, BuffersOfOneTypeShareTheCounterAndTypesDoNot) {
  helper::CEventBuffer<OtherSequenced> a;
  helper::CEventBuffer<OtherSequenced> b;
  OtherSequenced x, y, z;
  a.Put(x);
  b.Put(y);
  a.Put(z);
  EXPECT_EQ(x.seq, 1);
  EXPECT_EQ(y.seq, 2);
  EXPECT_EQ(z.seq, 3);
}

TEST(EventBufferTest, ClearIsVirtual) {
  struct Counting : helper::CEventBuffer<Plain> {
    int clears = 0;
    void Clear() override {
      ++clears;
      helper::CEventBuffer<Plain>::Clear();
    }
  };
  Counting counting;
  helper::CEventBuffer<Plain>& base = counting;
  // One element is put first so that the Empty check proves the base version of Clear ran too, not
  // just the override.
  base.Put(Plain{});
  base.Clear();
  EXPECT_EQ(counting.clears, 1);
  EXPECT_TRUE(base.Empty());
}

}  // namespace
