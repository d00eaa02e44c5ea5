// Both HTTP clients when a request ends inside evhttp_make_request itself:
// refused by libevent (the outcome codes, and the refused request freed
// rather than leaked), or failed and called back before the call returns;
// and the ports they would connect to, learnt without connecting anywhere.
//
// This program wraps evhttp_make_request and evhttp_request_free (the
// definitions below take precedence over libevent's for this program's own
// calls). In the kRefuse mode the wrapper gives the connection a local
// address this host does not have, so the real evhttp_make_request fails
// binding it, before anything is sent, and returns -1 with the request
// queued nowhere and not freed. In the kFailLookup mode it asks for IPv6
// addresses of an IPv4 literal: the lookup fails at once, without any
// resolver traffic, and libevent runs the request's callback before
// evhttp_make_request returns.
#include <dlfcn.h>
#include <event2/http.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http_engine_support.h"
#include "net/http/http_codes.h"
#include "net/http/libevent/http_client_manager.h"
#include "qv/test_support/api_gateway.h"
#include "qv_http_client.h"
#include "qv_transport_sdk.h"

namespace {

enum class Mode { kPass, kRefuse, kFailLookup };
std::atomic<Mode> g_mode{Mode::kPass};
std::atomic<evhttp_request*> g_refused{nullptr};
std::atomic<int> g_refused_frees{0};

// TEST-NET-1: never an address of this host, and numeric, so no lookup.
constexpr const char* kUnbindableAddress = "192.0.2.1";

template <typename Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int evhttp_make_request(evhttp_connection* evcon, evhttp_request* req,
                                   evhttp_cmd_type type, const char* uri) {
  using Fn = int (*)(evhttp_connection*, evhttp_request*, evhttp_cmd_type, const char*);
  static const Fn real = Real<Fn>("evhttp_make_request");
  if (g_mode.load() == Mode::kRefuse) {
    evhttp_connection_set_local_address(evcon, kUnbindableAddress);
    g_refused_frees = 0;
    g_refused = req;
  } else if (g_mode.load() == Mode::kFailLookup) {
    evhttp_connection_set_family(evcon, AF_INET6);
  }
  return real(evcon, req, type, uri);
}

// Runs inside the blocking client's set-up, before its request is made.
std::function<void()> g_during_setup;
// Set: connections are not made; the address and port asked for are kept.
std::atomic<bool> g_no_connections{false};
std::mutex g_asked_mutex;
std::vector<std::pair<std::string, int>> g_asked;

extern "C" evhttp_connection* evhttp_connection_base_bufferevent_new(event_base* base,
                                                                   evdns_base* dns,
                                                                   bufferevent* bev,
                                                                   const char* address,
                                                                   ev_uint16_t port) {
  using Fn = evhttp_connection* (*)(event_base*, evdns_base*, bufferevent*, const char*,
                                    ev_uint16_t);
  static const Fn real = Real<Fn>("evhttp_connection_base_bufferevent_new");
  if (g_during_setup) g_during_setup();
  if (g_no_connections.load()) {
    std::lock_guard<std::mutex> lock(g_asked_mutex);
    g_asked.emplace_back(address ? address : "", port);
    return nullptr;
  }
  return real(base, dns, bev, address, port);
}

extern "C" void evhttp_request_free(evhttp_request* req) {
  using Fn = void (*)(evhttp_request*);
  static const Fn real = Real<Fn>("evhttp_request_free");
  if (req != nullptr && req == g_refused.load()) ++g_refused_frees;
  real(req);
}

namespace {

using namespace std::chrono_literals;
using qv::test_support::ApiGateway;
using qv::test_support::Reply;

const char* kTarget = "/v2/lumora/appid/app1/ap/access/get?sig=S1";

class MakeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start());
    g_refused = nullptr;
    g_mode = Mode::kRefuse;
  }
  void TearDown() override { g_mode = Mode::kPass; }
  ApiGateway gateway_;
};

TEST_F(MakeRequestTest, BlockingClientGivesThreeAndFreesTheRequest) {
  auto client = qv_transport_sdk::CreateHttpClient("test", gateway_.BaseUrl());
  int calls = 0;
  size_t length = 99;
  auto result = client->GetWithCallback(kTarget, [&](const char*, size_t n) {
    ++calls;
    length = n;
  });
  EXPECT_EQ(result->GetCode(), qv_transport_sdk::HTTP_CLIENT_REQUEST_REFUSED);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(length, 0u);
  ASSERT_NE(g_refused.load(), nullptr);
  EXPECT_EQ(g_refused_frees.load(), 1);
  EXPECT_EQ(gateway_.ConnectionCount(), 0u);

  // The client is fine afterwards.
  g_mode = Mode::kPass;
  EXPECT_EQ(client->Post(kTarget)->GetCode(), 200);
}

TEST_F(MakeRequestTest, EngineEndsWith1007AndFreesTheRequest) {
  libevent_http::testing::Completions done;
  {
    libevent_http::HttpClientManager engine("http-refused-test", "t");
    engine.AddRequest("T", gateway_.BaseUrl() + kTarget, {}, "{}", done.Callback(), 0, 1000,
                      5000);
    ASSERT_TRUE(done.WaitFor(1, 20s));
  }  // the engine's stop releases what the ended request still held
  auto outcome = done.Get()[0];
  EXPECT_EQ(outcome.code, libevent_http::kHttpErrMakeRequest);
  EXPECT_EQ(libevent_http::testing::ParseJson(outcome.report).asString(),
            "http request evhttp_make_request failed");
  EXPECT_TRUE(outcome.body.empty());
  ASSERT_NE(g_refused.load(), nullptr);
  EXPECT_EQ(g_refused_frees.load(), 1);
  EXPECT_EQ(gateway_.ConnectionCount(), 0u);
}

TEST_F(MakeRequestTest, BlockingClientSeesACallbackFromInsideTheCall) {
  // The callback's loop break comes before the loop runs: the request must
  // still end at once, not wait for its time-out.
  g_mode = Mode::kFailLookup;
  auto client = qv_transport_sdk::CreateHttpClient("test", gateway_.BaseUrl());
  client->SetRequestTimeout(30000);
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  auto result = client->GetWithCallback(kTarget, [&](const char*, size_t) { ++calls; });
  EXPECT_EQ(result->GetCode(), qv_transport_sdk::HTTP_CLIENT_NO_RESPONSE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(gateway_.ConnectionCount(), 0u);
}

TEST_F(MakeRequestTest, EngineRetriesAfterACallbackFromInsideTheCall) {
  g_mode = Mode::kFailLookup;
  libevent_http::testing::Completions done;
  libevent_http::HttpClientManager engine("http-make-request-test", "t");
  engine.SetAddressFamily(AF_INET);
  engine.AddRequest("T", gateway_.BaseUrl() + kTarget, {}, "{}", done.Callback(), 0, 200, 1000);
  ASSERT_TRUE(done.WaitFor(1, 20s));
  // Every attempt failed inside the call and was retried until the time-out.
  EXPECT_EQ(done.Get()[0].code, libevent_http::kHttpErrTimeout);
  EXPECT_EQ(gateway_.ConnectionCount(), 0u);
}

TEST_F(MakeRequestTest, CancelDuringSetUpIsNotLost) {
  g_mode = Mode::kPass;
  Reply never;
  never.mode = Reply::Mode::kNever;
  gateway_.SetReply(never);
  auto client = qv_transport_sdk::CreateHttpClient("test", gateway_.BaseUrl());
  client->SetRequestTimeout(20000);  // a lost cancel ends it with 20, late
  g_during_setup = [&] { client->Cancel(); };
  auto result = client->Post(kTarget);
  g_during_setup = nullptr;
  EXPECT_EQ(result->GetCode(), qv_transport_sdk::HTTP_CLIENT_CANCELLED);
  EXPECT_EQ(gateway_.ConnectionCount(), 0u);
  // It applied to that request only.
  gateway_.SetReply(Reply{});
  EXPECT_EQ(client->Post(kTarget)->GetCode(), 200);
}

std::vector<std::pair<std::string, int>> TakeAsked() {
  std::lock_guard<std::mutex> lock(g_asked_mutex);
  std::vector<std::pair<std::string, int>> asked;
  asked.swap(g_asked);
  return asked;
}

class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TakeAsked();
    g_no_connections = true;
  }
  void TearDown() override { g_no_connections = false; }
};

TEST_F(PortTest, BlockingClientPortFromUrlSchemeOrFactory) {
  struct Case {
    const char* url;
    int given;
    int expected;
  } cases[] = {
      {"http://127.0.0.1", -1, 80},         {"https://127.0.0.1", -1, 443},
      {"http://127.0.0.1:8123", -1, 8123},  {"https://127.0.0.1:8123/x", -1, 8123},
      {"http://127.0.0.1:8123", 8124, 8124}, {"https://[::1]", -1, 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = qv_transport_sdk::CreateHttpClient("test", c.url, c.given);
    EXPECT_EQ(client->Get("/")->GetCode(), qv_transport_sdk::HTTP_CLIENT_SETUP_FAILED);
    auto asked = TakeAsked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].second, c.expected);
    // The port sticks: the next request asks for the same one.
    client->Get("/");
    asked = TakeAsked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].second, c.expected);
  }
}

TEST_F(PortTest, EnginePortFromUrlScheme) {
  struct Case {
    const char* url;
    int expected;
  } cases[] = {
      {"http://127.0.0.1", 80},
      {"https://127.0.0.1/a/b?c=1", 443},
      {"http://127.0.0.1:8123/a", 8123},
  };
  libevent_http::HttpClientManager engine("http-make-request-test", "t");
  engine.SetAddressFamily(AF_INET);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    libevent_http::testing::Completions done;
    engine.AddRequest("T", c.url, {}, "{}", done.Callback(), 0, 1000, 5000);
    ASSERT_TRUE(done.WaitFor(1, 20s));
    auto outcome = done.Get()[0];
    EXPECT_EQ(outcome.code, libevent_http::kHttpErrConnection);
    EXPECT_EQ(libevent_http::testing::ParseJson(outcome.report).asString(),
              "http connection base new failed");
    auto asked = TakeAsked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair(std::string("127.0.0.1"), c.expected));
  }
}

}  // namespace
