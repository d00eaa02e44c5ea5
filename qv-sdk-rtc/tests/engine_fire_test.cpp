// The stand-in fires callbacks and frames with the arguments it was given.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ILumoraRTCCloud.h"
#include "engine_control.h"

namespace ec = qv_engine_control;
using LumoraRTC::ILumoraRTCCloud;

namespace {

// Fires engine callbacks and video frames through the control functions and compares what the
// registered objects received, written as lines of text, with the text expected. The fixture
// resets the control state, obtains the shared engine and registers a LineCallback. A test then
// describes a call by name or slot number plus a list of values, fires it on its own thread, on an
// engine thread or in a burst, and reads the lines back. Null texts print as a bare null and
// others in quotes, so a null and an empty text stay apart in the comparisons.
std::string Show(const char* text) { return text ? "'" + std::string(text) + "'" : "null"; }

// Writes each call it receives as one line of text.
class LineCallback : public LumoraRTC::ILumoraRTCCloudCallback {
 public:
  void onError(int32_t code, const char* msg, void* extra) override {
    // The suffix appears just for a non-null extra pointer. The expected onError lines lack it, so
    // they also check that null arrives there.
    Add("onError " + std::to_string(code) + " " + Show(msg) + (extra ? " extra" : ""));
  }
  void onWarning(int32_t code, const char* msg, void*) override {
    Add("onWarning " + std::to_string(code) + " " + Show(msg));
  }
  void onEnterRoom(int32_t result) override { Add("onEnterRoom " + std::to_string(result)); }
  void onExitRoom(int32_t reason) override { Add("onExitRoom " + std::to_string(reason)); }
  void onUserVideoAvailable(const char* user, bool available) override {
    Add("onUserVideoAvailable " + Show(user) + " " + (available ? "true" : "false"));
  }
  void onFirstVideoFrame(const char* user, int32_t type, int32_t w, int32_t h) override {
    Add("onFirstVideoFrame " + Show(user) + " " + std::to_string(type) + " " + std::to_string(w) +
        " " + std::to_string(h));
  }
  void onNetworkQuality(LumoraRTC::LumoraQualityInfo local, LumoraRTC::LumoraQualityInfo* remote,
                        uint32_t count) override {
    std::string line = "onNetworkQuality " + Show(local.userId) + ":" +
                       std::to_string(local.quality) + " " + std::to_string(count);
    // A null array can come with a non-zero count, as in the case that ends in "3 null", so the
    // pointer is tested before the count is used to index it.
    if (remote == nullptr) {
      line += " null";
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        line += " " + Show(remote[i].userId) + ":" + std::to_string(remote[i].quality);
      }
    }
    Add(line);
  }
  // The two onStatistics overloads share a name, so the tags #22 and #23 record which one ran. The
  // numbers are their slots in the callback table.
  void onStatistics(const LumoraRTC::LumoraStatistics* s) override {
    Add(std::string("onStatistics#22 ") + (s ? std::to_string(s->rtt) : "null"));
  }
  void onStatistics(const char* text) override { Add("onStatistics#23 " + Show(text)); }
  void onSpeedTestResult(const LumoraRTC::LumoraSpeedTestResult* r) override {
    if (r == nullptr) return Add("onSpeedTestResult null");
    char rates[64];
    // Two fixed decimals keep the expected text short and stable: 12.9 prints as 12.90, where
    // std::to_string would give six decimals.
    std::snprintf(rates, sizeof(rates), "%.2f %.2f", r->upLostRate, r->downLostRate);
    Add("onSpeedTestResult " + Show(r->ip) + " " + std::to_string(r->quality) + " " + rates +
        " " + std::to_string(r->rtt));
  }
  void onUserVoiceVolume(LumoraRTC::LumoraVolumeInfo* v, uint32_t count, uint32_t total) override {
    std::string line = "onUserVoiceVolume " + std::to_string(count) + " " + std::to_string(total);
    // The null test sits in the loop condition, so a null array still yields a line with count and
    // total, such as "onUserVoiceVolume 0 77".
    for (uint32_t i = 0; v != nullptr && i < count; ++i) {
      line += " " + Show(v[i].userId) + ":" + std::to_string(v[i].volume);
    }
    Add(line);
  }
  void onTestMicVolume(uint32_t volume) override { Add("onTestMicVolume " + std::to_string(volume)); }
  void onConnectionLost() override { Add("onConnectionLost"); }
  void onReserved06(int32_t a, int32_t b, int32_t c) override {
    Add("slot6 " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
  }

  // Returns a copy made under the lock, so a test can walk the lines without holding the mutex or
  // seeing the vector change.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  // Burst threads may call in at the same moment, so the append needs the mutex; it also makes the
  // stored order the order in which calls got the lock.
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Writes each frame as one line of text. Tests read the public vector directly, without the mutex,
// once the firing call has returned.
class RenderSink : public LumoraRTC::ILumoraVideoRenderCallback {
 public:
  void onRenderVideoFrame(const char* user, int32_t type, LumoraRTC::LumoraVideoFrame* f) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (f == nullptr) {
      lines.push_back(Show(user) + " null-frame");
      return;
    }
    // Show reads data as text up to its first zero byte, so a test frame must carry a terminated
    // string such as "pixels", or null.
    lines.push_back(Show(user) + " " + std::to_string(type) + " " + Show(f->data) + " " +
                    std::to_string(f->width) + "x" + std::to_string(f->height) + " " +
                    std::to_string(f->timestamp) + " " + std::to_string(f->rotation));
  }
  std::mutex mu_;
  std::vector<std::string> lines;
};

// Builds a record value from name and value pairs, added in the order written, so that a case can
// spell out a struct argument inline.
ec::Value Rec(std::initializer_list<std::pair<const char*, ec::Value>> fields) {
  ec::Value r = ec::Value::Record();
  for (const auto& f : fields) r.Add(f.first, f.second);
  return r;
}

class FireTest : public ::testing::Test {
 protected:
  // Reset comes first so that settings and counts from an earlier test don't carry over. With
  // callback_ registered here, a plain Fire is expected to return 1.
  void SetUp() override {
    ec::Reset();
    engine_ = ILumoraRTCCloud::getLumoraRTCShareInstance();
    engine_->addCallback(&callback_);
  }
  // Runs before the fixture's members are destroyed, so the engine goes away while callback_ still
  // exists.
  void TearDown() override {
    ILumoraRTCCloud::destroyLumoraRTCShareInstance();
    ec::Reset();
  }
  ILumoraRTCCloud* engine_ = nullptr;
  LineCallback callback_;
};

// A call is chosen by name with slot 0, or by an empty name with a slot number. For the shared
// name onStatistics the argument decides: none or a record reaches slot 22, a text reaches slot
// 23. A null can't tell them apart, so that case names slot 23 outright.
TEST_F(FireTest, EachOperationGetsItsArguments) {
  using V = ec::Value;
  struct Case {
    ec::CallbackCall call;
    std::string expected;
  };
  // The cases also pin down conversion. 12.9 is cut to 12, the text "-4" becomes -4, and
  // 4294967301, which is 2^32 + 5, wraps to 5 in 32 bits. For an unsigned parameter -1 arrives as
  // 4294967295. Left-out arguments become 0 or null, while a left-out count is taken from the
  // list, so two remote records give 2.
  const std::vector<Case> cases = {
      {{"onError", 0, {V::Int(-1308), V::Text("bad")}}, "onError -1308 'bad'"},
      {{"onError", 0, {}}, "onError 0 null"},
      {{"onWarning", 0, {V::Int(5), V::Text("")}}, "onWarning 5 ''"},
      {{"onEnterRoom", 0, {V::Float(12.9)}}, "onEnterRoom 12"},
      {{"onExitRoom", 0, {V::Text("-4")}}, "onExitRoom -4"},
      {{"onEnterRoom", 0, {V::Int(4294967301LL)}}, "onEnterRoom 5"},
      {{"onUserVideoAvailable", 0, {V::Null(), V::Bool(true)}}, "onUserVideoAvailable null true"},
      {{"onFirstVideoFrame", 0, {V::Text("u"), V::Int(2), V::Int(640), V::Int(480)}},
       "onFirstVideoFrame 'u' 2 640 480"},
      {{"onNetworkQuality", 0,
        {Rec({{"userId", V::Text("me")}, {"quality", V::Int(1)}}),
         V::List({Rec({{"userId", V::Text("b")}, {"quality", V::Int(2)}}),
                  Rec({{"userId", V::Null()}, {"quality", V::Int(3)}})})}},
       "onNetworkQuality 'me':1 2 'b':2 null:3"},
      {{"onNetworkQuality", 0, {V::Null(), V::Null(), V::Int(3)}}, "onNetworkQuality null:0 3 null"},
      {{"onStatistics", 0, {}}, "onStatistics#22 null"},
      {{"onStatistics", 0, {Rec({{"rtt", V::Int(30)}})}}, "onStatistics#22 30"},
      {{"onStatistics", 0, {V::Text("{}")}}, "onStatistics#23 '{}'"},
      {{"", 23, {V::Null()}}, "onStatistics#23 null"},
      {{"onSpeedTestResult", 0,
        {Rec({{"ip", V::Text("1.2.3.4")}, {"quality", V::Int(2)}, {"upLostRate", V::Float(12.9)},
              {"downLostRate", V::Float(0.75)}, {"rtt", V::Int(40)}})}},
       "onSpeedTestResult '1.2.3.4' 2 12.90 0.75 40"},
      {{"onSpeedTestResult", 0, {V::Null()}}, "onSpeedTestResult null"},
      {{"onUserVoiceVolume", 0, {V::List({Rec({{"userId", V::Text("a")}, {"volume", V::Int(9)}})})}},
       "onUserVoiceVolume 1 0 'a':9"},
      {{"onUserVoiceVolume", 0, {V::Null(), V::Int(0), V::Int(77)}}, "onUserVoiceVolume 0 77"},
      {{"onTestMicVolume", 0, {V::Int(4294967295LL)}}, "onTestMicVolume 4294967295"},
      {{"onTestMicVolume", 0, {V::Int(-1)}}, "onTestMicVolume 4294967295"},
      {{"onConnectionLost", 0, {}}, "onConnectionLost"},
      {{"", 6, {V::Int(1), V::Int(2), V::Int(3)}}, "slot6 1 2 3"},
      {{"onReserved06", 0, {V::Int(7)}}, "slot6 7 0 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Lines pile up over the whole loop, so the size before firing is what shows that this case
    // added exactly one. The ASSERT below must hold before lines.back() can be taken as this
    // case's line.
    auto before = callback_.Lines().size();
    EXPECT_EQ(ec::Fire(c.call), 1);
    auto lines = callback_.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), c.expected);
  }
}

// Covers a name that isn't in the table, slot 64 just past the last slot 63, a text that isn't a
// number, and an integer where a text or a record is needed. The empty line list afterwards shows
// that none of them reached the callback half filled.
TEST_F(FireTest, RefusesWhatItCannotFire) {
  using V = ec::Value;
  EXPECT_EQ(ec::Fire({"onNoSuchThing", 0, {}}), ec::kErrUnknownCallback);
  EXPECT_EQ(ec::Fire({"", 64, {}}), ec::kErrUnknownCallback);
  EXPECT_EQ(ec::Fire({"onEnterRoom", 0, {V::Text("abc")}}), ec::kErrBadArgument);
  EXPECT_EQ(ec::Fire({"onError", 0, {V::Int(1), V::Int(2)}}), ec::kErrBadArgument);
  EXPECT_EQ(ec::Fire({"onNetworkQuality", 0, {V::Int(1)}}), ec::kErrBadArgument);
  EXPECT_TRUE(callback_.Lines().empty());
  // Has to come last, since the checks above need a live engine. Without one, a valid call gives
  // its own error code instead of a count of 0.
  ILumoraRTCCloud::destroyLumoraRTCShareInstance();
  EXPECT_EQ(ec::Fire({"onEnterRoom", 0, {}}), ec::kErrNoInstance);
}

TEST_F(FireTest, ReachesEveryRegisteredCallbackUntilRemoved) {
  LineCallback second;
  engine_->addCallback(&second);
  engine_->addCallback(&second);  // registered once
  EXPECT_EQ(ec::Status().callbacks, 2u);
  // The result counts the callbacks reached: callback_ and second make 2, even though second was
  // added twice.
  EXPECT_EQ(ec::FireOnEngineThread({"onEnterRoom", 0, {ec::Value::Int(1)}}), 2);
  engine_->removeCallback(nullptr);  // removes nothing
  EXPECT_EQ(ec::Status().callbacks, 2u);
  // Besides being the subject of the test, this keeps the engine from holding a pointer to second,
  // a local that is gone before TearDown runs.
  engine_->removeCallback(&second);
  EXPECT_EQ(ec::Fire({"onEnterRoom", 0, {ec::Value::Int(2)}}), 1);
  // second saw just the firing with 1, while callback_ saw both.
  EXPECT_EQ(second.Lines().size(), 1u);
  EXPECT_EQ(callback_.Lines().size(), 2u);
}

// Remembers the thread each call came on.
class ThreadCallback : public LineCallback {
 public:
  // Replaces the line-writing version, so a call leaves a thread id and no line.
  void onEnterRoom(int32_t) override { thread = std::this_thread::get_id(); }
  std::thread::id thread;
};

TEST_F(FireTest, EngineThreadFiringUsesAThreadOfItsOwn) {
  ThreadCallback probe;
  engine_->addCallback(&probe);
  // At least 1 rather than an exact number, because the fixture's callback_ is registered next to
  // probe.
  ASSERT_GE(ec::Fire({"onEnterRoom", 0, {}}), 1);
  EXPECT_EQ(probe.thread, std::this_thread::get_id());
  ASSERT_GE(ec::FireOnEngineThread({"onEnterRoom", 0, {}}), 1);
  EXPECT_NE(probe.thread, std::this_thread::get_id());
  // probe is a local, so it must be unregistered before the test body ends.
  engine_->removeCallback(&probe);
}

TEST_F(FireTest, CallbackTableCoversEverySlot) {
  auto table = ec::CallbackTable();
  ASSERT_EQ(table.size(), 63u);
  // Slots count from 1 and rows from 0, so row i must hold slot i + 1. The rows below follow from
  // that: index 20 is slot 21, and indexes 21 and 22 are the two onStatistics slots.
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].slot, static_cast<int>(i + 1));
  EXPECT_EQ(table[20].name, "onNetworkQuality");
  EXPECT_EQ(table[21].name, "onStatistics");
  EXPECT_EQ(table[22].name, "onStatistics");
  EXPECT_EQ(table[56].params.size(), 7u);
}

TEST_F(FireTest, FramesReachTheirRenderCallback) {
  RenderSink local, remote;
  EXPECT_EQ(engine_->setLocalVideoRenderCallback(3, 0, &local), 0);
  engine_->setRemoteVideoRenderCallback("bob", 3, 1, &remote);
  auto status = ec::Status();
  EXPECT_TRUE(status.local_render);
  EXPECT_EQ(status.remote_render_users, std::vector<std::string>{"bob"});

  // A fresh plan targets the local renderer, so the first firing needs no user. That renderer gets
  // an empty user text and stream type 0.
  ec::FramePlan frame;
  frame.data = "pixels";
  frame.width = 640;
  frame.height = 360;
  // 2^40 is 1099511627776, which doesn't fit in 32 bits, so a timestamp narrowed on the way would
  // show up in the line.
  frame.timestamp = 1ull << 40;
  frame.rotation = -90;
  EXPECT_EQ(ec::FireFrameOnEngineThread(frame), 1);
  frame.target = ec::FrameTarget::Remote;
  frame.user = "bob";
  frame.stream_type = 2;
  // Emptying the optional makes the data pointer null while the frame itself is still delivered,
  // unlike null_frame below.
  frame.data.reset();
  EXPECT_EQ(ec::FireFrame(frame), 1);
  frame.null_frame = true;
  // The plan's user picks the renderer, and the id passed to it is separate. With the id marked as
  // given but left unset, the frame still goes to bob's renderer, which is told null.
  frame.user_id_given = true;  // a null user id
  EXPECT_EQ(ec::FireFrame(frame), 1);
  // No renderer is registered for this user, so the count is 0 and not an error.
  frame.user = "nobody";
  EXPECT_EQ(ec::FireFrame(frame), 0);

  ASSERT_EQ(local.lines.size(), 1u);
  EXPECT_EQ(local.lines[0], "'' 0 'pixels' 640x360 1099511627776 -90");
  ASSERT_EQ(remote.lines.size(), 2u);
  EXPECT_EQ(remote.lines[0], "'bob' 2 null 640x360 1099511627776 -90");
  EXPECT_EQ(remote.lines[1], "null null-frame");

  // Passing null unregisters the local renderer, so the default plan fired next finds no target
  // and returns 0.
  engine_->setLocalVideoRenderCallback(3, 0, nullptr);
  frame = ec::FramePlan();
  EXPECT_EQ(ec::FireFrame(frame), 0);
  ILumoraRTCCloud::destroyLumoraRTCShareInstance();
  EXPECT_FALSE(ec::Status().local_render);
  EXPECT_TRUE(ec::Status().remote_render_users.empty());
}

TEST_F(FireTest, FramesCanCarryTheClockInTheirTimestamp) {
  RenderSink local;
  engine_->setLocalVideoRenderCallback(3, 0, &local);
  ec::FramePlan frame;
  frame.timestamp = 7;
  // Takes precedence over the fixed 7 above, so the renderer must see a clock reading between
  // before and after.
  frame.timestamp_now = true;
  const uint64_t before = ec::NowNs();
  EXPECT_EQ(ec::FireFrame(frame), 1);
  const uint64_t after = ec::NowNs();
  ASSERT_EQ(local.lines.size(), 1u);
  unsigned long long ts = 0;
  // A result of 1 means that the literal text in front of the number matched too, which checks the
  // empty user, the null data and the zero size. The rotation after the number isn't read.
  ASSERT_EQ(std::sscanf(local.lines[0].c_str(), "'' 0 null 0x0 %llu", &ts), 1) << local.lines[0];
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  engine_->setLocalVideoRenderCallback(3, 0, nullptr);
}

TEST_F(FireTest, BurstSubstitutesThreadIndexAndTime) {
  ec::BurstPlan plan;
  plan.threads = 3;
  plan.per_thread = 50;
  // The placeholders are swapped for values at each firing. $ts goes into the user text and so
  // prints in quotes, $thread lands in the type and $index in the width, which is how the lines
  // can be parsed below. Three threads with 50 calls give 150.
  plan.call = {"onFirstVideoFrame", 0,
               {ec::Value::Text("$ts"), ec::Value::Text("$thread"), ec::Value::Text("$index"),
                ec::Value::Int(0)}};
  uint64_t before = ec::NowNs();
  ASSERT_EQ(ec::StartBurst(plan), ec::kOk);
  ASSERT_TRUE(ec::WaitBursts(30000));
  uint64_t after = ec::NowNs();
  EXPECT_EQ(ec::FiredCount(), 150u);

  // Holds the next index expected from each thread. Lines of different threads may interleave
  // freely, but those of one thread must run 0, 1, 2 and so on up to 49.
  std::vector<int> next(3, 0);
  auto lines = callback_.Lines();
  ASSERT_EQ(lines.size(), 150u);
  for (const auto& line : lines) {
    unsigned long long ts = 0;
    int thread = -1, index = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "onFirstVideoFrame '%llu' %d %d", &ts, &thread, &index), 3)
        << line;
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, 3);
    EXPECT_EQ(index, next[thread]++) << "order within a thread";
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
  }
}

TEST_F(FireTest, BurstPlansAreChecked) {
  ec::BurstPlan plan;
  plan.call = {"onNoSuchThing", 0, {}};
  EXPECT_EQ(ec::StartBurst(plan), ec::kErrUnknownCallback);
  // The name is made valid first, so the thread count of 0 is the reason for the next refusal. The
  // count is then repaired in turn before the rate is spoiled.
  plan.call = {"onEnterRoom", 0, {}};
  plan.threads = 0;
  EXPECT_EQ(ec::StartBurst(plan), ec::kErrBadPlan);
  plan.threads = 1;
  // NaN answers false to every ordering comparison, so a plain test for a negative rate would let
  // it pass.
  plan.rate_per_sec = std::nan("");
  EXPECT_EQ(ec::StartBurst(plan), ec::kErrBadPlan);
}

TEST_F(FireTest, PacedBurstCanBeStopped) {
  ec::BurstPlan plan;
  plan.threads = 2;
  plan.per_thread = 1000000;
  plan.rate_per_sec = 100;  // would take hours
  plan.call = {"onConnectionLost", 0, {}};
  ASSERT_EQ(ec::StartBurst(plan), ec::kOk);
  // A false result means that the 50 ms ran out with threads still working. The true result from a
  // wait of 0 after StopBursts shows that stopping leaves nothing to wait for.
  EXPECT_FALSE(ec::WaitBursts(50));
  ec::StopBursts();
  EXPECT_TRUE(ec::WaitBursts(0));
  // At this rate some 50 ms allow only a handful of calls, so 1000 leaves ample room for a slow
  // machine and is still far below the planned number.
  EXPECT_LT(ec::FiredCount(), 1000u);
}

}  // namespace
