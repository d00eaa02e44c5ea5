#include "remote_frame_queue.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace lumora_addon {
namespace {

RemoteVideoFrame Frame(const std::string& user, const std::string& data, size_t pad = 0) {
  RemoteVideoFrame f;
  f.userId = user;
  f.data = data + std::string(pad, 'x');
  return f;
}

// user:data (padding cut off) of every frame taken, in order.
std::vector<std::string> TakeAll(RemoteFrameQueue& q) {
  std::vector<std::string> out;
  RemoteVideoFrame f;
  while (q.Take(&f)) out.push_back(f.userId + ":" + f.data.substr(0, f.data.find('x')));
  return out;
}

TEST(RemoteFrameQueue, TakesFramesInTheOrderTheyCameAcrossUsers) {
  RemoteFrameQueue q(8, 1 << 20);
  q.Add(Frame("a", "1"));
  q.Add(Frame("b", "1"));
  q.Add(Frame("a", "2"));
  q.Add(Frame("c", "1"));
  q.Add(Frame("b", "2"));
  EXPECT_EQ(TakeAll(q), (std::vector<std::string>{"a:1", "b:1", "a:2", "c:1", "b:2"}));
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Bytes(), 0u);
}

TEST(RemoteFrameQueue, OneCallIsOutstandingUntilTheConsumerIsDone) {
  RemoteFrameQueue q(8, 1 << 20);
  EXPECT_TRUE(q.Add(Frame("a", "1")).call_needed);
  EXPECT_FALSE(q.Add(Frame("a", "2")).call_needed);  // the call asked for takes it
  EXPECT_FALSE(q.Add(Frame("b", "1")).call_needed);
  RemoteVideoFrame f;
  ASSERT_TRUE(q.Take(&f));
  EXPECT_TRUE(q.CallDone());  // frames wait: the consumer makes the next call
  ASSERT_TRUE(q.Take(&f));
  ASSERT_TRUE(q.Take(&f));
  // Drained, but the call is not over yet: a frame now makes no call.
  EXPECT_FALSE(q.Add(Frame("b", "2")).call_needed);
  EXPECT_TRUE(q.CallDone());
  ASSERT_TRUE(q.Take(&f));
  EXPECT_FALSE(q.CallDone());  // nothing waits: the call is over
  EXPECT_TRUE(q.Add(Frame("a", "3")).call_needed);
  q.CallRefused();  // the function was closing
  EXPECT_TRUE(q.Add(Frame("a", "4")).call_needed);
  // A call that finds nothing (cleared meanwhile) ends too.
  q.Clear();
  EXPECT_FALSE(q.Take(&f));
  EXPECT_FALSE(q.CallDone());
  EXPECT_TRUE(q.Add(Frame("a", "5")).call_needed);
}

struct BoundCase {
  const char* name;
  size_t per_user;
  size_t max_bytes;
  size_t pad;  // bytes of padding per frame
  std::vector<std::string> adds;  // "user:data", in order
  std::vector<uint64_t> dropped;  // by each add
  std::vector<std::string> taken;
};

// Cases show by name in test listings.
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }


class RemoteFrameQueueBounds : public testing::TestWithParam<BoundCase> {};

TEST_P(RemoteFrameQueueBounds, DropsTheOldestAndKeepsEachUsersNewest) {
  const BoundCase& c = GetParam();
  RemoteFrameQueue q(c.per_user, c.max_bytes);
  for (size_t i = 0; i < c.adds.size(); ++i) {
    const std::string& add = c.adds[i];
    const size_t colon = add.find(':');
    EXPECT_EQ(q.Add(Frame(add.substr(0, colon), add.substr(colon + 1), c.pad)).dropped, c.dropped[i])
        << c.name << ", add " << i;
  }
  EXPECT_EQ(TakeAll(q), c.taken) << c.name;
}

constexpr size_t kPad = 1000;
// Room for about three padded frames.
constexpr size_t kThreeFrames = 3 * (kPad + 200);

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteFrameQueueBounds,
    testing::Values(
        BoundCase{"per user: the user's oldest go, others stay", 2, 1 << 20, 0,
                  {"a:1", "b:1", "a:2", "a:3", "a:4"}, {0, 0, 0, 1, 1}, {"b:1", "a:3", "a:4"}},
        BoundCase{"bytes: the oldest of all go first", 8, kThreeFrames, kPad,
                  {"a:1", "b:1", "a:2", "b:2"}, {0, 0, 0, 1}, {"b:1", "a:2", "b:2"}},
        BoundCase{"bytes: a user's newest is never dropped for another's", 8, kThreeFrames, kPad,
                  {"a:1", "b:1", "c:1", "d:1", "a:2"}, {0, 0, 0, 0, 1}, {"b:1", "c:1", "d:1", "a:2"}},
        BoundCase{"bytes: a frame alone above the bound still waits", 8, 100, kPad,
                  {"a:1", "a:2", "b:1"}, {0, 1, 0}, {"a:2", "b:1"}}),
    [](const testing::TestParamInfo<BoundCase>& info) { return "case" + std::to_string(info.index); });

TEST(RemoteFrameQueue, CountsTheBytesOfWhatWaits) {
  RemoteFrameQueue q(8, 1 << 30);
  q.Add(Frame("a", "1", 5000));
  q.Add(Frame("bb", "2", 7000));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Bytes(), RemoteFrameQueue::BytesOf(Frame("a", "1", 5000)) + RemoteFrameQueue::BytesOf(Frame("bb", "2", 7000)));
  EXPECT_GT(q.Bytes(), 12000u);
  q.Clear();
  EXPECT_EQ(q.Bytes(), 0u);
}

}  // namespace
}  // namespace lumora_addon
