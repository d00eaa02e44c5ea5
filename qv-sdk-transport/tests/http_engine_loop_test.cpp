// The asynchronous engine when libevent fails it: a loop break that fails at
// Stop, and an event base that cannot be made.
//
// This program wraps event_base_loopbreak and event_base_new (the
// definitions below take precedence over libevent's for the engine's calls,
// which this program links statically). A failing loop break either still
// sets the break (as libevent does when only waking the loop fails) or does
// nothing at all; a failing event_base_new makes no base.
#include <dlfcn.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../qv-platform/tests/child_helpers.h"
#include "http_engine_support.h"
#include "net/http/libevent/http_client_manager.h"
#include "qv/test_support/log_capture.h"

namespace {

enum class BreakMode { kPass, kFailAfterBreaking, kFailWithoutBreaking };
std::atomic<BreakMode> g_break{BreakMode::kPass};
std::atomic<bool> g_no_base{false};

template <typename Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int event_base_loopbreak(event_base* base) {
  using Fn = int (*)(event_base*);
  static const Fn real = Real<Fn>("event_base_loopbreak");
  switch (g_break.load()) {
    case BreakMode::kPass: return real(base);
    case BreakMode::kFailAfterBreaking: real(base); return -1;
    case BreakMode::kFailWithoutBreaking: return -1;
  }
  return -1;
}

extern "C" event_base* event_base_new() {
  using Fn = event_base* (*)();
  static const Fn real = Real<Fn>("event_base_new");
  return g_no_base.load() ? nullptr : real();
}

namespace {

using namespace std::chrono_literals;
using libevent_http::HttpClientManager;
using libevent_http::kNoHttpRequest;
using libevent_http::testing::Completions;

constexpr const char* kLogger = "http-engine-loop-test";
constexpr auto kStopDeadline = 20s;

TEST(HttpEngineLoopTest, FailedLoopBreakAtStopIsLoggedAndTheLoopStillEnds) {
  for (BreakMode mode : {BreakMode::kFailAfterBreaking, BreakMode::kFailWithoutBreaking}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // In a child: a Stop that never returns must fail the test, not hang it.
    const pid_t child = qv::test::ForkChild([mode] {
      qv::test_support::LogCapture capture(kLogger, "verbose");
      {
        HttpClientManager engine(kLogger, "t");
        g_break = mode;
      }  // Stop
      g_break = BreakMode::kPass;
      const bool logged = capture.Count("[t][evHttp] HttpClientManager::Stop EventBase LoopBreak Failed, error:-1") == 1;
      const bool ended = capture.Contains("[t][evHttp] libevent eventloop stop, thread stop");
      return logged && ended ? 0 : 3;
    });
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(qv::test::WaitForExit(child, &status, kStopDeadline)) << "Stop did not return";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "line missing";
  }
}

TEST(HttpEngineLoopTest, EngineWithoutAnEventBaseRefusesRequestsWithoutCallingBack) {
  qv::test_support::LogCapture capture(kLogger, "verbose");
  g_no_base = true;
  HttpClientManager engine(kLogger, "t");  // returns: the start does not wait for ever
  g_no_base = false;
  EXPECT_TRUE(capture.Contains("[t][evHttp] libevent event_base_ ")) << capture.Text();
  Completions done;
  EXPECT_EQ(engine.AddRequest("T", "http://127.0.0.1:1/x", {}, "{}", done.Callback(), 0, 1000, 1000),
            kNoHttpRequest);
  engine.CancelRequest(1);
  std::this_thread::sleep_for(100ms);  // let a late completion show up, if any
  // Not taken, so never reported: no completion on the caller's thread.
  EXPECT_EQ(done.Count(), 0u);
}

}  // namespace
