// A request's libevent objects are freed on the engine's loop thread, also
// when the request has ended before AddRequest returned to its caller. Freed
// on another thread, its connection's free races the loop, which may already
// have closed that socket: the free then shuts down or closes whatever socket
// has meanwhile been given the same number (the client's TCP connection).
//
// This program wraps event_active and evhttp_connection_free (the
// definitions below take precedence over libevent's for the engine's calls,
// which this program links statically): the wake-up that AddRequest gives
// the loop holds its caller until the request has ended and, at most for a
// while, until its connection has been freed; every free notes its thread.
#include <dlfcn.h>
#include <event2/event.h>
#include <event2/http.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "http_engine_support.h"
#include "net/http/http_codes.h"
#include "net/http/libevent/dns_cache.h"
#include "net/http/libevent/http_client_manager.h"
#include "qv/test_support/api_gateway.h"

namespace {

using namespace std::chrono_literals;

template <typename Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// What the wrappers share with the test.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id hold_wake_of;  // the caller whose wake-up waits; none when empty
  bool ended = false;            // the request's completion has run
  std::vector<std::thread::id> freed_on;
};
Watch g_watch;

}  // namespace

extern "C" void event_active(struct event* ev, int res, short ncalls) {
  using Fn = void (*)(struct event*, int, short);
  static const Fn real = Real<Fn>("event_active");
  real(ev, res, ncalls);
  std::unique_lock<std::mutex> lock(g_watch.mutex);
  if (g_watch.hold_wake_of != std::this_thread::get_id()) return;
  g_watch.hold_wake_of = std::thread::id();
  // The loop runs the whole request meanwhile; once it has ended, its
  // connection is freed at the loop's next pass unless this caller still
  // holds the request. The deadline only bounds how long that is waited for.
  g_watch.changed.wait_for(lock, 10s, [] { return g_watch.ended; });
  g_watch.changed.wait_for(lock, 2s, [] { return !g_watch.freed_on.empty(); });
}

extern "C" void evhttp_connection_free(struct evhttp_connection* connection) {
  using Fn = void (*)(struct evhttp_connection*);
  static const Fn real = Real<Fn>("evhttp_connection_free");
  {
    std::lock_guard<std::mutex> lock(g_watch.mutex);
    g_watch.freed_on.push_back(std::this_thread::get_id());
  }
  g_watch.changed.notify_all();
  real(connection);
}

namespace {

using libevent_http::HttpClientManager;
using libevent_http::kHttpOk;
using libevent_http::kNoHttpRequest;
using libevent_http::testing::Completions;

TEST(HttpEngineReleaseTest, RequestEndedBeforeAddRequestReturnsIsFreedOnTheLoopThread) {
  libevent_http::DnsCache::Instance()->Clear();
  qv::test_support::ApiGateway gateway;
  ASSERT_TRUE(gateway.Start());
  HttpClientManager engine("http-release-test", "t");
  Completions done;
  auto completion = done.Callback();
  auto noted = [&completion](int code, const std::string& report, const std::string& body) {
    completion(code, report, body);
    {
      std::lock_guard<std::mutex> lock(g_watch.mutex);
      g_watch.ended = true;
    }
    g_watch.changed.notify_all();
  };
  {
    std::lock_guard<std::mutex> lock(g_watch.mutex);
    g_watch.hold_wake_of = std::this_thread::get_id();
  }
  const auto id = engine.AddRequest("TRACE", gateway.BaseUrl() + "/v2/lumora/appid/app1/ap/access/get?sig=S1",
                                    {}, "{}", noted, 0, 3000, 10000);
  ASSERT_NE(id, kNoHttpRequest);
  ASSERT_TRUE(done.WaitFor(1, 10s));
  EXPECT_EQ(done.Get()[0].code, kHttpOk);
  const std::thread::id loop_thread = done.Get()[0].thread;
  std::unique_lock<std::mutex> lock(g_watch.mutex);
  ASSERT_TRUE(g_watch.changed.wait_for(lock, 10s, [] { return !g_watch.freed_on.empty(); }));
  for (const std::thread::id& thread : g_watch.freed_on) {
    EXPECT_EQ(thread, loop_thread) << "a connection freed on the thread that called AddRequest";
  }
}

}  // namespace
