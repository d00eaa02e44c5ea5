/*
 * Pins down the behaviour of TimerServer: due times, repetition, removal, callback lifetime, and
 * starting and stopping from outside and from within a callback. Callbacks run on the server's
 * thread and report to a Recorder, whose lock and condition variable carry the events back to the
 * waiting test thread. Timers may be added before Start, and their intervals count from the
 * adding, not from the start. Tests that prove something does not happen wait a short fixed time,
 * the others wait up to kDeadline.
 */
#include "utils/timer_server.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv_framework::TimerServer;

// Only a limit for events that should happen; a passing test goes on as soon as the event arrives.
constexpr auto kDeadline = 10s;

// Records events from the timer thread; the test waits with a deadline.
class Recorder {
 public:
  // All three vectors grow under one lock, so the same index in each describes the same event.
  void Add(int value) {
    std::lock_guard<std::mutex> guard(lock_);
    values_.push_back(value);
    times_.push_back(Clock::now());
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  // The predicate looks at the stored count, so events recorded before the call are not missed.
  // False means the limit passed first, which several tests expect.
  bool WaitCount(size_t n, std::chrono::milliseconds limit = kDeadline) {
    std::unique_lock<std::mutex> guard(lock_);
    return cv_.wait_for(guard, limit, [&] { return values_.size() >= n; });
  }
  std::vector<int> Values() {
    std::lock_guard<std::mutex> guard(lock_);
    return values_;
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard<std::mutex> guard(lock_);
    return times_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> guard(lock_);
    return threads_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<int> values_;
  std::vector<Clock::time_point> times_;
  std::vector<std::thread::id> threads_;
};

// Linux lists one entry per thread of the process in this directory; the dot check leaves out "."
// and "..".
size_t ThreadCount() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return n;
}

TEST(TimerServerTest, OneShotFiresOnceAfterItsInterval) {
  Recorder rec;
  TimerServer server;
  server.Start();
  // Taken before AddTimer, so the measured span can only be longer than the timer's own wait, not
  // shorter.
  const auto added = Clock::now();
  const int64_t id = server.AddTimer(100, [&] { rec.Add(1); }, false);
  EXPECT_TRUE(server.IsActive(id));
  ASSERT_TRUE(rec.WaitCount(1));
  EXPECT_GE(rec.Times()[0] - added, 100ms);
  // The event is recorded inside the callback, so a one-shot timer must stop being active before
  // its callback runs; clearing it afterwards would race with this check.
  EXPECT_FALSE(server.IsActive(id));
  server.RemoveTimer(id);  // no effect
  EXPECT_FALSE(rec.WaitCount(2, 300ms));
  server.Stop();
}

TEST(TimerServerTest, FiresInOrderOfDueTime) {
  Recorder rec;
  TimerServer server;
  // Added out of order and before Start, so neither the order of adding nor the start of the
  // thread can explain the expected result.
  server.AddTimer(300, [&] { rec.Add(300); }, false);
  server.AddTimer(100, [&] { rec.Add(100); }, false);
  server.AddTimer(200, [&] { rec.Add(200); }, false);
  server.Start();
  ASSERT_TRUE(rec.WaitCount(3));
  EXPECT_EQ(rec.Values(), (std::vector<int>{100, 200, 300}));
  server.Stop();
}

TEST(TimerServerTest, RepeatingTimerStaysOnItsGridAndSkipsMissedFirings) {
  Recorder rec;
  TimerServer server;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Taken before the timer is added, so its grid points lie at or shortly after t0 + 100, 200, 300
  // ms and so on.
  const auto t0 = Clock::now();
  const int64_t interval_ms = 100;
  server.AddTimer(interval_ms, [&] { rec.Add(1); }, true);
  // Block the timer thread until about 3.5 intervals have passed.
  server.AddTimer(0, [released] { released.wait_for(std::chrono::seconds(30)); }, false);
  server.Start();
  while (Clock::now() - t0 < 350ms) std::this_thread::sleep_for(5ms);
  // By now the firings due at about 100, 200 and 300 ms have been missed; a single late one stands
  // for all of them.
  release.set_value();
  ASSERT_TRUE(rec.WaitCount(3));
  server.Stop();
  const auto times = rec.Times();
  EXPECT_GE(times[0] - t0, 350ms);
  // Missed firings are not made up: the next firing waits for the next grid
  // point (t0 + 400 ms or later), and each later one for a later grid point.
  int64_t last_slot = -1;
  // Starts at 1 because the first firing is the late one. Firings at 403 and 512 ms fall into
  // slots 4 and 5; two in the same slot would mean that a missed firing was made up.
  for (size_t i = 1; i < times.size(); ++i) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - t0).count();
    EXPECT_GE(ms, 400) << i;
    const int64_t slot = ms / interval_ms;
    EXPECT_GT(slot, last_slot) << i;
    last_slot = slot;
  }
}

TEST(TimerServerTest, RemovedTimerNeverRunsAndItsCallbackIsFreed) {
  TimerServer server;
  server.Start();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::atomic<bool> ran{false};
  const int64_t id = server.AddTimer(50, [token, &ran] { ran = true; }, false);
  // The callback now holds the only reference, so the weak pointer expires exactly when the server
  // destroys the callback.
  token.reset();
  server.RemoveTimer(id);
  server.RemoveTimer(987654321);  // unknown: ignored
  EXPECT_FALSE(server.IsActive(id));
  // Freed when its due time comes.
  const auto end = Clock::now() + kDeadline;
  while (!watch.expired() && Clock::now() < end) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
  server.Stop();
}

TEST(TimerServerTest, QueuedCallbacksAreFreedWithTheServer) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  {
    TimerServer server;
    server.Start();
    // Ten minutes away, so the timer cannot come due here and only the server's destructor can
    // free the callback.
    server.AddTimer(600000, [token] {}, false);
    token.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(TimerServerTest, ZeroTimerAddedByCallbackRunsRightAfterOnSameThread) {
  Recorder rec;
  TimerServer server;
  server.AddTimer(10, [&] {
    // Added before 1 is recorded, yet 2 must come second: a zero timer waits for the running
    // callback to return instead of running nested inside AddTimer.
    server.AddTimer(0, [&] { rec.Add(2); }, false);
    rec.Add(1);
  }, false);
  server.Start();
  ASSERT_TRUE(rec.WaitCount(2));
  EXPECT_EQ(rec.Values(), (std::vector<int>{1, 2}));
  EXPECT_EQ(rec.Threads()[0], rec.Threads()[1]);
  EXPECT_NE(rec.Threads()[0], std::this_thread::get_id());
  server.Stop();
}

TEST(TimerServerTest, StopWithFarTimerReturnsPromptly) {
  TimerServer server;
  server.Start();
  server.AddTimer(10 * 60 * 1000, [] {}, false);
  // Run on another thread so that its duration can be limited. The timer thread is waiting for a
  // timer ten minutes away, and Stop has to wake it.
  auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
  EXPECT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(server.IsRunning());
}

TEST(TimerServerTest, StartTwiceStartsOneThread) {
  TimerServer server;
  const size_t before = ThreadCount();
  server.Start();
  server.Start();
  EXPECT_EQ(ThreadCount(), before + 1);
  server.Stop();
  EXPECT_EQ(ThreadCount(), before);
  server.Stop();  // second Stop is harmless
}

TEST(TimerServerTest, NoTimerFiresAfterStopAndRestartResumes) {
  Recorder rec;
  TimerServer server;
  server.Start();
  server.Stop();
  server.AddTimer(20, [&] { rec.Add(1); }, false);
  // The 20 ms timer falls due while the server is stopped. It stays queued and fires once the
  // server runs again.
  EXPECT_FALSE(rec.WaitCount(1, 200ms));
  server.Start();
  EXPECT_TRUE(rec.WaitCount(1));
  server.Stop();
}

TEST(TimerServerTest, RepeatingIntervalMustBePositive) {
  TimerServer server;
  EXPECT_EQ(server.AddTimer(0, [] {}, true), qv_framework::kInvalidTimerId);
  EXPECT_EQ(server.AddTimer(-5, [] {}, true), qv_framework::kInvalidTimerId);
  Recorder rec;
  // Only repeating timers need a positive interval; for a one-shot a negative one just means the
  // due time has already passed.
  const int64_t id = server.AddTimer(-5, [&] { rec.Add(1); }, false);  // one-shot: due at once
  EXPECT_NE(id, qv_framework::kInvalidTimerId);
  server.Start();
  EXPECT_TRUE(rec.WaitCount(1));
  server.Stop();
}

TEST(TimerServerTest, ExtremeIntervalsNeitherOverflowNorStall) {
  Recorder rec;
  TimerServer server;
  // Adding INT64_MAX milliseconds to the current time would overflow. A due time wrapped into the
  // past would make 99 or 98 fire at once and spoil the expected {1, 2}.
  server.AddTimer(INT64_MAX, [&] { rec.Add(99); }, false);
  server.AddTimer(INT64_MAX, [&] { rec.Add(98); }, true);
  server.AddTimer(INT64_MIN, [&] { rec.Add(1); }, false);  // due at once
  server.AddTimer(20, [&] { rec.Add(2); }, false);
  server.Start();
  ASSERT_TRUE(rec.WaitCount(2));
  EXPECT_EQ(rec.Values(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(rec.WaitCount(3, 100ms));
  auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
  EXPECT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
}

TEST(TimerServerTest, ThrowingCallbackIsLoggedAndThreadGoesOn) {
  const std::string logger = "timer-throw";
  qv_test::OstreamCapture capture(logger);
  qv_framework::SetLoggerLevel(logger, "info");
  Recorder rec;
  TimerServer server(logger);
  server.AddTimer(5, [] { throw std::runtime_error("bad timer"); }, false);
  // An int is not a std::exception, so it needs a catch-all handler; an exception leaving the
  // thread function would end the process.
  server.AddTimer(10, [] { throw 42; }, false);
  // Due after both throwing timers, so its event shows that the thread survived them and that
  // their messages can be checked.
  server.AddTimer(50, [&] { rec.Add(1); }, false);
  server.Start();
  ASSERT_TRUE(rec.WaitCount(1));
  server.Stop();
  const std::string text = capture.Text();
  EXPECT_EQ(qv_test::CountOf(text, "[error] : [TimerServer] timer callback threw: bad timer"), 1u) << text;
  EXPECT_EQ(qv_test::CountOf(text, "non-standard exception"), 1u) << text;
}

TEST(TimerServerTest, StopFromTimerThreadDoesNotSelfJoin) {
  Recorder rec;
  TimerServer server;
  // A thread cannot join itself, so Stop called here only tells the loop to end. The callback
  // still runs to its end and records 1 after Stop has returned.
  server.AddTimer(5, [&] {
    server.Stop();
    rec.Add(1);
  }, false);
  server.AddTimer(100, [&] { rec.Add(2); }, false);
  server.Start();
  ASSERT_TRUE(rec.WaitCount(1));
  EXPECT_FALSE(rec.WaitCount(2, 300ms));  // the thread ended after the callback
  EXPECT_FALSE(server.IsRunning());
  server.Start();  // joins the ended thread and starts a new one
  EXPECT_TRUE(rec.WaitCount(2));
  server.Stop();
}

TEST(TimerServerTest, ServerReleasedFromItsOwnCallback) {
  auto server = std::make_shared<TimerServer>();
  auto done = std::make_shared<std::promise<void>>();
  auto done_future = done->get_future();
  // Captures the shared pointer by reference, since a copy would keep the server alive. The
  // promise is captured by value and used after the reset, so the running callback must outlive
  // the server that called it.
  server->AddTimer(5, [&server, done] {
    server.reset();  // last owner gone on the timer thread
    done->set_value();
  }, false);
  server->Start();
  ASSERT_EQ(done_future.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(server, nullptr);
}

TEST(TimerServerTest, RepeatingTimerRemovedInItsCallbackStops) {
  Recorder rec;
  TimerServer server;
  std::atomic<int64_t> id{0};
  std::atomic<int> calls{0};
  // The id is stored before Start, so the callback cannot read the initial 0.
  id = server.AddTimer(10, [&] {
    // Removal during the second call does not cut that call short, so two events are recorded and
    // no third follows.
    if (++calls == 2) server.RemoveTimer(id);
    rec.Add(calls);
  }, true);
  server.Start();
  ASSERT_TRUE(rec.WaitCount(2));
  EXPECT_FALSE(rec.WaitCount(3, 200ms));
  EXPECT_FALSE(server.IsActive(id));
  server.Stop();
}

TEST(TimerServerTest, RemainingTimeRoundsElapsedDown) {
  // With a 100 ms interval, 999 us elapsed count as 0 ms and leave 100, while 1 ms leaves 99.
  // Rounding this way keeps a wait from ending before the due time. After 5 s the difference would
  // be -4900, which is reported as 0.
  TimerServer::Timer timer(1, 100, [] {}, false);
  EXPECT_EQ(timer.RemainingMs(timer.start), 100);
  EXPECT_EQ(timer.RemainingMs(timer.start + 999us), 100);
  EXPECT_EQ(timer.RemainingMs(timer.start + 1ms), 99);
  EXPECT_EQ(timer.RemainingMs(timer.start + 100ms), 0);
  EXPECT_EQ(timer.RemainingMs(timer.start + 5s), 0);
}

}  // namespace
