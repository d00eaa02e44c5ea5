// The asynchronous engine against the loopback gateway: request format, URL
// handling, outcomes, attempt order and spacing through the DNS cache, TLS,
// cancel, stop, and credentials kept out of logs and reports.
#include <arpa/inet.h>
#include <event2/http.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "http_engine_support.h"
#include "net/http/http_codes.h"
#include "net/http/http_limits.h"
#include "net/http/libevent/dns_cache.h"
#include "net/http/libevent/http_client_manager.h"
#include "qv/test_support/api_gateway.h"
#include "qv/test_support/log_capture.h"
#include "qv/test_support/test_certs.h"

namespace libevent_http {
namespace {

using namespace std::chrono_literals;
using qv::test_support::ApiGateway;
using qv::test_support::CertKind;
using qv::test_support::GatewayOptions;
using qv::test_support::kMadeUpHost;
using qv::test_support::RecordedRequest;
using qv::test_support::Reply;
using testing::Completions;
using testing::ParseJson;

// Engine and LogCapture are given the same logger name, and the log assertions depend on that
// match.
constexpr const char* kLogger = "http-engine-test";
// The signature value is two characters long, which is why reports are expected to show it as
// sig=***(2), while the request line carries the path unchanged.
const std::string kPath = "/v2/lumora/appid/app1/ap/access/get?sig=S1";
// A ceiling, not an expected duration. It lies above the finite overall time-outs used here, apart
// from the 60000 ms one that a cancel cuts short, so a request that goes wrong still reports
// before the wait gives up.
constexpr auto kWait = 20s;

// Tests share no engine or gateway, but they do share the process-wide DNS cache. The usual path
// is: start a gateway, script its reply, add a request, wait on Completions, then compare the
// outcome with what the gateway recorded and, where needed, with the captured log.
class HttpEngineTest : public ::testing::Test {
 protected:
  // Requests write to the DNS cache and the time-out path erases from it, so an address left by
  // one test could steer the next. The success test, for one, expects no IPv6 entry for localhost.
  // The test CA is needed for the valid certificates to be accepted.
  void SetUp() override {
    qv::test_support::TrustTestCa();
    DnsCache::Instance()->Clear();
  }
  // The second argument comes back as the [test] tag in log lines. No Start call is needed before
  // the first request: construction starts the loop, as LifecycleIsTracedAndLogged checks.
  std::unique_ptr<HttpClientManager> Engine() {
    return std::make_unique<HttpClientManager>(kLogger, "test");
  }
};

TEST_F(HttpEngineTest, RequestFormat) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  auto engine = Engine();
  Completions done;
  // The last two numbers are the connect time-out and the overall time-out in milliseconds.
  // Elsewhere 0 as the overall time-out means that only a cancel or a stop ends an unanswered
  // request.
  engine->AddRequest("TRACE1", gw.BaseUrl() + kPath,
                     {{"X-TraceId", "TRACE1"}, {"Authorization", "A1"}},
                     R"({"accType":"m","uId":"u"})", done.Callback(), 0, 3000, 10000);
  ASSERT_TRUE(done.WaitFor(1, kWait));
  auto outcome = done.Get()[0];
  EXPECT_EQ(outcome.code, kHttpOk);
  EXPECT_EQ(ParseJson(outcome.body)["statusCode"].asInt(), 200);
  Json::Value report = ParseJson(outcome.report);
  EXPECT_EQ(report["event"].asString(), "http_request_done");
  EXPECT_EQ(report["status"].asInt(), 200);
  EXPECT_EQ(report["traceid"].asString(), "TRACE1");
  // The remote member names the peer actually connected to, with its port, whereas the Host header
  // checked below carries no port.
  EXPECT_EQ(report["remote"].asString(), "127.0.0.1:" + std::to_string(gw.port()));

  ASSERT_EQ(gw.RequestCount(), 1u);
  RecordedRequest r = gw.Requests()[0];
  EXPECT_EQ(r.line, "POST " + kPath + " HTTP/1.1");
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  // Comparing whole vectors fixes the order and rules out extra headers. The caller gave X-TraceId
  // before Authorization, yet they are expected in name order, between the engine's own three
  // headers and Content-Length.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Content-Type", "Authorization",
                                             "X-TraceId", "Content-Length"}));
  EXPECT_EQ(r.Header("Host").value_or(""), "127.0.0.1");
  EXPECT_EQ(r.Header("Connection").value_or(""), "Keep-Alive");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json;charset=utf-8");
  EXPECT_EQ(r.body, R"({"accType":"m","uId":"u"})");
}

TEST_F(HttpEngineTest, TargetIsPathAndQueryOrSlash) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  auto engine = Engine();
  Completions done;
  // A URL without any path still has to produce a valid request line, so the target becomes a
  // single slash.
  engine->AddRequest("T", gw.BaseUrl(), {}, "", done.Callback(), 0, 3000, 3000);
  engine->AddRequest("T", gw.BaseUrl() + "/a/b?x=1&sig=S", {}, "", done.Callback(), 0, 3000, 3000);
  // Retries cannot mix up the two entries read below: with a connect time-out of 3000 ms the next
  // attempt is due about 1500 ms later, long after both first attempts have arrived.
  ASSERT_TRUE(gw.WaitForRequests(2, kWait));
  auto reqs = gw.Requests();
  EXPECT_EQ(reqs[0].target, "/");
  EXPECT_EQ(reqs[1].target, "/a/b?x=1&sig=S");
  ASSERT_TRUE(done.WaitFor(2, kWait));  // 404 is retried until the time-out
}

// A URL that can never work must be reported straight away instead of being retried until the
// overall time-out. The codes tell three stages apart: the URL does not parse, its scheme is not
// http or https, or its host is empty.
TEST_F(HttpEngineTest, BadUrlsEndAtOnceAndReachNoServer) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  const std::string port = std::to_string(gw.port());
  // An empty message means that the wording is not checked, just that the report is a string. The
  // last case shows that even a rejected URL is masked: SECRETSIG has nine characters and appears
  // as ***(9).
  struct Case {
    std::string url;
    int code;
    std::string message;
  } cases[] = {
      {"ftp://127.0.0.1:" + port + "/x", kHttpErrUriScheme,
       "ftp://127.0.0.1:" + port + "/x uri scheme must be http or https"},
      {"127.0.0.1:" + port, kHttpErrUriParse, ""},
      {"http:///nohost", kHttpErrUriHost, "http:///nohost http uri must have a host"},
      {"http://[::1:" + port, kHttpErrUriParse, ""},
      {"ftp://127.0.0.1/x?sig=SECRETSIG", kHttpErrUriScheme,
       "ftp://127.0.0.1/x?sig=***(9) uri scheme must be http or https"},
  };
  auto engine = Engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Completions done;
    engine->AddRequest("T", c.url, {}, "", done.Callback(), 0, 1000, 5000);
    ASSERT_TRUE(done.WaitFor(1, kWait));
    auto outcome = done.Get()[0];
    EXPECT_EQ(outcome.code, c.code);
    // For a rejected URL the report is a bare JSON string, not the object with event and status
    // that the other outcomes carry. Code that reads reports has to cope with both shapes.
    Json::Value message = ParseJson(outcome.report);
    EXPECT_TRUE(message.isString());
    if (!c.message.empty()) {
      EXPECT_EQ(message.asString(), c.message);
    }
    EXPECT_TRUE(outcome.body.empty());
  }
  std::this_thread::sleep_for(100ms);  // let a wrong time-out report show up, if any
  // Connections are counted rather than requests, so a connection opened and dropped before any
  // request was sent would fail the test too.
  EXPECT_EQ(gw.ConnectionCount(), 0u);
}

// A failed attempt does not end a request: an error status, silence and a closed connection all
// lead to further attempts or waiting, until the overall time-out reports one common result.
TEST_F(HttpEngineTest, OutcomesEndOnlyBy200TimeoutOrCancel) {
  struct Case {
    const char* name;
    Reply reply;
    int code;
  };
  Reply error;
  error.status = 500;
  error.body = "oops";
  Reply never;
  never.mode = Reply::Mode::kNever;
  Reply closed;
  closed.mode = Reply::Mode::kClose;
  Case cases[] = {{"500", error, kHttpErrTimeout},
                  {"never", never, kHttpErrTimeout},
                  {"closed", closed, kHttpErrTimeout}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiGateway gw;
    ASSERT_TRUE(gw.Start());
    gw.SetReply(c.reply);
    auto engine = Engine();
    engine->SetAddressFamily(AF_INET);
    // The fallback address gives the engine one more attempt per pass, after the two address
    // families have been tried.
    engine->SetFallbackAddress("127.0.0.1");
    Completions done;
    const auto start = std::chrono::steady_clock::now();
    engine->AddRequest("T", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 400, 1500);
    ASSERT_TRUE(done.WaitFor(1, kWait));
    // The overall time-out is 1500 ms; the 100 ms less is tolerance. An engine that gave up at the
    // first 500 or closed connection would finish far earlier and fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
    auto outcome = done.Get()[0];
    EXPECT_EQ(outcome.code, c.code);
    Json::Value report = ParseJson(outcome.report);
    EXPECT_EQ(report["event"].asString(), "http_request_timeout");
    // The report describes the request as a whole, so its status is 408 even where the gateway
    // answered 500. The body "oops" of the failed attempt is likewise not handed to the caller.
    EXPECT_EQ(report["status"].asInt(), 408);
    EXPECT_TRUE(outcome.body.empty());
    // A short pause gives a wrongly repeated completion time to arrive before the count is
    // checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done.Count(), 1u);
  }
}

TEST_F(HttpEngineTest, OversizedRepliesFailTheAttempt) {
  // Half the cap leaves room for the other response headers, while one byte more than the cap in
  // the filler alone exceeds it whatever else is sent. The log text is read just for the refused
  // replies.
  struct Case {
    const char* name;
    size_t header_bytes;  // one extra response header of this many bytes
    size_t body_bytes;
    int code;
    const char* failed_attempt;  // log text of the refused attempt
  } cases[] = {
      {"header within the cap", qv_transport_sdk::kMaxResponseHeadersSize / 2, 10, kHttpOk, ""},
      // libevent reports an over-long header block as an invalid header...
      {"header over the cap", qv_transport_sdk::kMaxResponseHeadersSize + 1, 10, kHttpErrTimeout,
       "http_on_error req_err is 2->400"},
      // ...and an over-long body as data too long.
      {"body over the cap", 10, qv_transport_sdk::kMaxResponseBodySize + 1, kHttpErrTimeout,
       "http_on_error req_err is 5->413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to be in place before the engine runs, because the reason for a refused
    // attempt appears in the log and not in the outcome, which merely says time-out.
    qv::test_support::LogCapture capture(kLogger, "verbose");
    ApiGateway gw;
    ASSERT_TRUE(gw.Start());
    Reply reply;
    reply.headers = {{"X-Filler", std::string(c.header_bytes, 'h')}};
    reply.body = std::string(c.body_bytes, 'x');
    gw.SetReply(reply);
    auto engine = Engine();
    Completions done;
    // Half the connect time-out is 1500 ms, as long as the whole request may take, so a refused
    // reply leaves room for about one attempt.
    engine->AddRequest("T", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 3000, 1500);
    ASSERT_TRUE(done.WaitFor(1, kWait));
    auto outcome = done.Get()[0];
    EXPECT_EQ(outcome.code, c.code);
    if (c.code == kHttpOk) {
      EXPECT_EQ(outcome.body.size(), c.body_bytes);
    } else {
      // In the log text the number before the arrow is libevent's request error and the one after
      // it the status it maps to, the same pairs that LibeventErrorsMapToStatuses checks: invalid
      // header to 400, data too long to 413.
      EXPECT_TRUE(capture.Contains(c.failed_attempt));
      EXPECT_TRUE(outcome.body.empty());
    }
  }
}

// Sorting makes the comparison independent of the order in which the members are listed. Tests
// compare the full list, so adding or dropping a report member fails them and the expected lists
// must change with it.
std::vector<std::string> Keys(const Json::Value& object) {
  std::vector<std::string> keys = object.getMemberNames();
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST_F(HttpEngineTest, ReportsCarryTheirMembers) {
  qv::test_support::LogCapture capture(kLogger, "verbose");
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  Reply error;
  error.status = 500;
  error.body = "oops";
  // The pushed reply serves one request; later ones get the gateway's default. The pass therefore
  // runs: 500 over IPv4, a resolver error over IPv6, then success.
  gw.PushReply(error);
  auto engine = Engine();
  engine->SetAddressFamily(AF_INET);
  Completions done;
  engine->AddRequest("TR", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 200, 10000);
  ASSERT_TRUE(done.WaitFor(1, kWait));

  // Failed attempts are only logged: the first with what the server said,
  // the second (the IPv4 address tried over IPv6) with the resolver's error.
  const std::string marker = "http_request_done, retry ";
  std::vector<Json::Value> failed;
  for (const auto& line : capture.Lines()) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    // The search starts at the marker so that a brace earlier in the line is not taken for the
    // start of the report; the last brace of the line closes it.
    const size_t json_at = line.find('{', at);
    ASSERT_NE(json_at, std::string::npos) << line;
    failed.push_back(ParseJson(line.substr(json_at, line.rfind('}') - json_at + 1)));
  }
  ASSERT_EQ(failed.size(), 2u) << capture.Text();
  // An attempt's report has what the server said but neither traceid nor uri, which belong to the
  // reports of whole requests checked further down.
  EXPECT_EQ(Keys(failed[0]), (std::vector<std::string>{"elapse", "event", "family", "remote",
                                                        "response_body", "response_body_size",
                                                        "response_code_line", "status"}));
  EXPECT_EQ(failed[0]["event"].asString(), "http_on_error");
  EXPECT_EQ(failed[0]["status"].asInt(), 500);
  EXPECT_EQ(failed[0]["family"].asInt(), AF_INET);
  EXPECT_EQ(failed[0]["response_body"].asString(), "oops");
  EXPECT_EQ(failed[0]["response_code_line"].asString(), "Internal Server Error");
  EXPECT_EQ(failed[1]["family"].asInt(), AF_INET6);
  EXPECT_TRUE(failed[1]["dns_error"].isString()) << failed[1].toStyledString();
  // The second attempt got no answer at all, so the member is absent rather than empty.
  EXPECT_FALSE(failed[1].isMember("response_body"));

  auto outcome = done.Get()[0];
  ASSERT_EQ(outcome.code, kHttpOk);
  Json::Value ok = ParseJson(outcome.report);
  EXPECT_EQ(Keys(ok), (std::vector<std::string>{"elapse", "event", "family", "remote", "status",
                                                 "traceid", "uri"}));
  EXPECT_EQ(ok["traceid"].asString(), "TR");
  EXPECT_EQ(ok["uri"].asString(), gw.BaseUrl() + "/v2/lumora/appid/app1/ap/access/get?sig=***(2)");
  // Compact, members in ascending order.
  EXPECT_EQ(outcome.report.find(' '), std::string::npos);
  // Checked on the raw text, because parsing would lose the order of the members.
  EXPECT_LT(outcome.report.find("\"elapse\""), outcome.report.find("\"event\""));

  // The time-out report.
  Reply never;
  never.mode = Reply::Mode::kNever;
  // This replaces the default reply, so the same engine and gateway can serve the time-out part.
  // The completion count goes on from the first request, hence the wait for two and index 1.
  gw.SetReply(never);
  engine->AddRequest("TO", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 3000, 300);
  ASSERT_TRUE(done.WaitFor(2, kWait));
  Json::Value timeout = ParseJson(done.Get()[1].report);
  EXPECT_EQ(Keys(timeout), (std::vector<std::string>{"elapse", "event", "family", "remote",
                                                      "status", "traceid", "uri"}));
  EXPECT_EQ(timeout["event"].asString(), "http_request_timeout");
  EXPECT_EQ(timeout["status"].asInt(), 408);
  // The line carries the tag, the trace id and the overall time-out as passed in, followed by the
  // report.
  EXPECT_TRUE(capture.Contains("[test][TO][evHttp] http_request_timeout, timeout:300ms, {"));
}

TEST_F(HttpEngineTest, LaterAttemptSucceedsAfterFailure) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  Reply error;
  error.status = 503;
  gw.PushReply(error);
  auto engine = Engine();
  engine->SetAddressFamily(AF_INET);
  engine->SetFallbackAddress("127.0.0.1");
  Completions done;
  engine->AddRequest("T", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 200, 10000);
  ASSERT_TRUE(done.WaitFor(1, kWait));
  EXPECT_EQ(done.Get()[0].code, kHttpOk);
  // The gateway sees two requests although a third attempt lies between them: the IPv4 address
  // tried over IPv6 fails in the resolver and reaches no server.
  EXPECT_EQ(gw.RequestCount(), 2u);
}

// The last entry of each expected list is AF_INET, the family of the fallback address 127.0.0.1.
// For AF_UNSPEC the pass begins with IPv6, in line with the cache, which prefers an IPv6 entry
// when no family is asked for.
struct OrderCase {
  int family;
  std::vector<int> expected;  // listener family per attempt, one pass
};

TEST_F(HttpEngineTest, AttemptOrderAndRetrySpacingThroughTheCache) {
  const OrderCase cases[] = {
      {AF_UNSPEC, {AF_INET6, AF_INET, AF_INET6, AF_INET}},
      {AF_INET, {AF_INET, AF_INET6, AF_INET}},
      {AF_INET6, {AF_INET6, AF_INET, AF_INET}},
  };
  // With 400 ms the first pass is spaced by 200 ms and the next by 400 ms. Both are far above the
  // 50 ms floor, so the doubling can be told from the floor.
  constexpr int kConnectTimeoutMs = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    GatewayOptions options;
    // Both families need a listener, since an attempt that reached no server would be missing from
    // the recorded order.
    options.ipv6 = true;
    ApiGateway gw(options);
    ASSERT_TRUE(gw.Start());
    Reply error;
    error.status = 500;
    gw.SetReply(error);
    // The made-up host gets its addresses from these entries. They are written anew for each case
    // because the cancel at the end of the previous one erased the host.
    DnsCache::Instance()->Update(kMadeUpHost, AF_INET, "127.0.0.1");
    DnsCache::Instance()->Update(kMadeUpHost, AF_INET6, "::1");
    auto engine = Engine();
    engine->SetAddressFamily(c.family);
    engine->SetFallbackAddress("127.0.0.1");
    Completions done;
    const std::string url = "http://" + std::string(kMadeUpHost) + ":" +
                            std::to_string(gw.port()) + kPath;
    // The overall time-out is longer than the test's own wait, so the request keeps retrying until
    // it is cancelled below.
    engine->AddRequest("T", url, {}, "{}", done.Callback(), 0, kConnectTimeoutMs, 60000);
    const size_t pass = c.expected.size();
    // Two requests beyond the pass are needed: the first of the second pass, and one more to
    // measure the doubled gap. For AF_INET that makes 3 + 2 = 5.
    ASSERT_TRUE(gw.WaitForRequests(pass + 2, kWait));
    auto reqs = gw.Requests();
    for (size_t i = 0; i < pass; ++i) {
      EXPECT_EQ(reqs[i].local_family, c.expected[i]) << "attempt " << i;
      // The connection goes to a cached address, but the server must still see the name from the
      // URL.
      EXPECT_EQ(reqs[i].Header("Host").value_or(""), kMadeUpHost);
    }
    // Failing at once, attempts are spaced by half the connect time-out,
    // which doubles after each full pass (and so from the second pass on).
    // Arrival times carry each attempt's own connect latency, which a loaded
    // machine stretches; the allowance stays well below the steps told apart
    // (200 ms against the 50 ms floor, 400 ms against 200 ms).
    constexpr auto kLatencyAllowance = std::chrono::milliseconds(80);
    // The range includes the step from the last attempt of the first pass to the first of the
    // second, which still uses the undoubled 200 ms; with the allowance at least 120 ms must pass.
    for (size_t i = 1; i <= pass; ++i) {
      EXPECT_GE(reqs[i].arrived - reqs[i - 1].arrived,
                std::chrono::milliseconds(kConnectTimeoutMs / 2) - kLatencyAllowance);
    }
    // This gap lies inside the second pass, so 400 ms less the allowance gives at least 320 ms.
    EXPECT_GE(reqs[pass + 1].arrived - reqs[pass].arrived,
              std::chrono::milliseconds(kConnectTimeoutMs) - kLatencyAllowance);
    // The first request of a new engine has the id 1. If numbering changed, this would cancel
    // nothing and the wait below would fail.
    engine->CancelRequest(1);
    ASSERT_TRUE(done.WaitFor(1, kWait));
    // The cancel went through the time-out path, which forgets the host.
    EXPECT_EQ(DnsCache::Instance()->Lookup(kMadeUpHost, AF_INET), "");
  }
}

// Half of a zero connect time-out is zero, and doubling leaves it there, so the spacing rests
// entirely on the 50 ms floor. The upper limit is 1000 / 50 + 2 = 22 requests.
TEST_F(HttpEngineTest, ZeroConnectTimeoutStillSpacesRetries) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  Reply error;
  error.status = 500;
  gw.SetReply(error);
  auto engine = Engine();
  engine->SetAddressFamily(AF_INET);
  engine->SetFallbackAddress("127.0.0.1");
  Completions done;
  engine->AddRequest("T", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 0, 1000);
  ASSERT_TRUE(done.WaitFor(1, kWait));
  EXPECT_EQ(done.Get()[0].code, kHttpErrTimeout);
  // A busy loop would make hundreds of attempts in that second.
  EXPECT_LE(gw.RequestCount(), 1000u / 50u + 2u);
  // The lower limit shows that a zero connect time-out does not switch retrying off.
  EXPECT_GE(gw.RequestCount(), 2u);
}

TEST_F(HttpEngineTest, SuccessFillsTheCacheWithThePeerAddress) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  auto engine = Engine();
  engine->SetAddressFamily(AF_INET);
  Completions done;
  // A host name instead of an address makes the engine resolve it, since the cache was cleared in
  // SetUp. What gets stored can then be told from what was in the URL.
  engine->AddRequest("T", "http://localhost:" + std::to_string(gw.port()) + kPath, {}, "{}",
                     done.Callback(), 0, 3000, 10000);
  ASSERT_TRUE(done.WaitFor(1, kWait));
  ASSERT_EQ(done.Get()[0].code, kHttpOk);
  EXPECT_EQ(HttpClientManager::GetCachedAddress("localhost", AF_INET), "127.0.0.1");
  // Success stores the address under the family that was connected; the other family stays empty.
  EXPECT_EQ(HttpClientManager::GetCachedAddress("localhost", AF_INET6), "");
}

TEST(HttpEngineStatusTest, LibeventErrorsMapToStatuses) {
  // The pairs with 42 and -1 stand for errors outside the known set, which fall back to 502. A
  // libevent cancel maps to 408, like a time-out.
  const std::pair<int, int> table[] = {
      {EVREQ_HTTP_TIMEOUT, 408},       {EVREQ_HTTP_EOF, 502},
      {EVREQ_HTTP_INVALID_HEADER, 400}, {EVREQ_HTTP_BUFFER_ERROR, 413},
      {EVREQ_HTTP_REQUEST_CANCEL, 408}, {EVREQ_HTTP_DATA_TOO_LONG, 413},
      {42, 502},                        {-1, 502},
  };
  for (const auto& [error, status] : table) {
    EXPECT_EQ(StatusFromRequestError(error), status) << error;
  }
}

TEST_F(HttpEngineTest, DnsCacheLookupAndExpiry) {
  auto cache = DnsCache::Instance();
  // Update accepts the time of the entry, so its age can be set without waiting. Entries live one
  // hour: at 3599 s one is still found, at 3601 s it is not. The one-second margin has to cover
  // the run time up to the lookups.
  const auto now = std::chrono::steady_clock::now();
  cache->Update("both", AF_INET, "10.0.0.1", now);
  cache->Update("both", AF_INET6, "fd00::1", now);
  cache->Update("v4", AF_INET, "10.0.0.2", now);
  cache->Update("fresh", AF_INET, "10.0.0.3", now - 3599s);
  cache->Update("stale", AF_INET, "10.0.0.4", now - 3601s);
  // AF_UNSPEC returns the IPv6 address if there is one and otherwise the IPv4 one. A specific
  // family does not fall back to the other, and an unknown family such as 99 finds nothing.
  struct Case {
    const char* host;
    int family;
    const char* expected;
  } cases[] = {
      {"both", AF_INET, "10.0.0.1"},  {"both", AF_INET6, "fd00::1"}, {"both", AF_UNSPEC, "fd00::1"},
      {"v4", AF_UNSPEC, "10.0.0.2"},  {"v4", AF_INET6, ""},          {"both", 99, ""},
      {"fresh", AF_INET, "10.0.0.3"}, {"stale", AF_INET, ""},        {"missing", AF_INET, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache->Lookup(c.host, c.family), c.expected) << c.host << " " << c.family;
  }
  cache->Erase("both");
  EXPECT_EQ(cache->Lookup("both", AF_INET), "");
}

TEST_F(HttpEngineTest, TlsVerification) {
  struct Case {
    CertKind kind;
    std::string host;  // URL host, resolved through the cache
    bool accepted;
  } cases[] = {
      {CertKind::kValid, kMadeUpHost, true},
      {CertKind::kValid, "127.0.0.1", true},
      // The address comes from the cache, the name check from the URL.
      {CertKind::kValid, "other.qvtest.test", false},
      {CertKind::kWrongName, kMadeUpHost, false},
      {CertKind::kExpired, kMadeUpHost, false},
      {CertKind::kUntrustedCa, kMadeUpHost, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " kind " + std::to_string(static_cast<int>(c.kind)));
    qv::test_support::LogCapture capture(kLogger, "verbose");
    GatewayOptions options;
    options.tls = true;
    options.cert = c.kind;
    ApiGateway gw(options);
    ASSERT_TRUE(gw.Start());
    // Each host name points at the loopback gateway, so the connection itself works and acceptance
    // depends on the certificate alone.
    DnsCache::Instance()->Update(c.host, AF_INET, "127.0.0.1");
    auto engine = Engine();
    engine->SetAddressFamily(AF_INET);
    engine->SetFallbackAddress("127.0.0.1");
    Completions done;
    // A refused handshake is retried like any failed attempt, so the rejected cases last the full
    // 1200 ms and end with the time-out code.
    engine->AddRequest("T", gw.BaseUrl(c.host) + kPath, {}, "{}", done.Callback(), 0, 400, 1200);
    ASSERT_TRUE(done.WaitFor(1, kWait));
    auto outcome = done.Get()[0];
    if (c.accepted) {
      EXPECT_EQ(outcome.code, kHttpOk);
      ASSERT_EQ(gw.RequestCount(), 1u);
      // The TLS server name extension takes host names but not address literals, so it must be
      // missing for 127.0.0.1.
      EXPECT_EQ(gw.Requests()[0].sni, c.host == "127.0.0.1" ? "" : c.host);
    } else {
      EXPECT_EQ(outcome.code, kHttpErrTimeout);
      // The refused handshake is named in the failed attempt's report.
      EXPECT_TRUE(capture.Contains("\"ssl_error\":")) << capture.Text();
      // The handshake fails before any HTTP is sent, so the path with its signature does not reach
      // a server that could not prove its name.
      EXPECT_EQ(gw.RequestCount(), 0u);
    }
  }
}

TEST_F(HttpEngineTest, CancelEndsPendingRequestOnceAndIgnoresOthers) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  Reply never;
  never.mode = Reply::Mode::kNever;
  gw.SetReply(never);
  auto engine = Engine();
  // Neither the "no request" value nor an id that was not handed out may disturb the engine, which
  // has to serve the request below normally.
  engine->CancelRequest(kNoHttpRequest);
  engine->CancelRequest(12345);
  Completions done;
  // No overall time-out: only the cancel can end it.
  HttpRequestId id = engine->AddRequest("T", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0,
                                        3000, 0);
  ASSERT_NE(id, kNoHttpRequest);
  // Waiting for the arrival makes sure the cancel meets an attempt that is already waiting for its
  // answer.
  ASSERT_TRUE(gw.WaitForRequests(1, kWait));
  engine->CancelRequest(id);
  ASSERT_TRUE(done.WaitFor(1, kWait));
  // A cancel shares the code of a time-out, so callers cannot tell the two apart by code.
  EXPECT_EQ(done.Get()[0].code, kHttpErrTimeout);
  engine->CancelRequest(id);  // already ended: nothing happens
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(done.Count(), 1u);
}

// The engine's loop thread, as its name shows.
constexpr const char* kLoopThreadName = "HttpClientManag";

TEST_F(HttpEngineTest, StopCompletesPendingRequestsOnTheLoopThreadAndRefusesNewOnes) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  Reply never;
  never.mode = Reply::Mode::kNever;
  gw.SetReply(never);
  auto engine = Engine();
  Completions done;
  engine->AddRequest("T", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 3000, 0);
  ASSERT_TRUE(gw.WaitForRequests(1, kWait));
  engine->AddRequest("T2", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 3000, 0);
  engine->Stop();
  // Reported before Stop returns, each on the thread of every other
  // completion: the loop's, never the caller of Stop.
  ASSERT_EQ(done.Count(), 2u);
  for (const auto& outcome : done.Get()) {
    EXPECT_EQ(outcome.code, kHttpErrTimeout);
    EXPECT_EQ(ParseJson(outcome.report)["event"].asString(), "http_request_stopped");
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    EXPECT_EQ(outcome.thread_name, kLoopThreadName);
  }
  EXPECT_EQ(engine->AddRequest("T3", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 3000, 0),
            kNoHttpRequest);
  EXPECT_EQ(done.Count(), 2u);
  // A new start serves again.
  gw.SetReply(Reply{});
  engine->Start();
  engine->AddRequest("T4", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 3000, 10000);
  ASSERT_TRUE(done.WaitFor(3, kWait));
  EXPECT_EQ(done.Get()[2].code, kHttpOk);
}

TEST_F(HttpEngineTest, EngineReleasedFromInsideItsCompletion) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  Reply never;
  never.mode = Reply::Mode::kNever;
  gw.PushReply(never);  // B, sent first, stays pending
  std::shared_ptr<HttpClientManager> engine = std::make_shared<HttpClientManager>(kLogger, "t");
  Completions done;
  std::mutex mu;
  auto first = [&](int code, const std::string&, const std::string&) {
    std::shared_ptr<HttpClientManager> last;
    {
      std::lock_guard<std::mutex> lock(mu);
      last.swap(engine);
    }
    last.reset();  // destroys the engine on its own loop thread
    done.Callback()(code, "", "");
  };
  {
    std::lock_guard<std::mutex> lock(mu);
    engine->AddRequest("B", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 3000, 0);
  }
  ASSERT_TRUE(gw.WaitForRequests(1, kWait));
  {
    std::lock_guard<std::mutex> lock(mu);
    engine->AddRequest("A", gw.BaseUrl() + kPath, {}, "{}", first, 0, 3000, 10000);
  }
  // A's completion runs, B (pending) is reported as stopped by the detached
  // loop, on its thread too.
  ASSERT_TRUE(done.WaitFor(2, kWait));
  EXPECT_EQ(done.Get()[0].code, kHttpOk);
  EXPECT_EQ(done.Get()[1].code, kHttpErrTimeout);
  EXPECT_EQ(done.Get()[1].thread, done.Get()[0].thread);
  EXPECT_EQ(done.Get()[1].thread_name, kLoopThreadName);
}

TEST_F(HttpEngineTest, LifecycleIsTracedAndLogged) {
  // The capture encloses the engine's whole life. The inner scope destroys the engine before the
  // text is read, so the lines for Stop and the destructor are already there.
  qv::test_support::LogCapture capture(kLogger, "verbose");
  {
    auto engine = Engine();
    engine->SetAddressFamily(AF_INET);
  }
  const std::string text = capture.Text();
  for (const char* op : {"HttpClientManager", "Start", "SetAddressFamily", "Stop",
                         "~HttpClientManager"}) {
    EXPECT_TRUE(capture.Contains(std::string("[test]libevent_http::HttpClientManager::") + op))
        << op << "\n" << text;
  }
  EXPECT_TRUE(capture.Contains("[test][evHttp] libevent eventloop start")) << text;
  EXPECT_TRUE(capture.Contains("[test][evHttp] libevent eventloop stop, thread stop")) << text;
}

TEST_F(HttpEngineTest, LoopThreadIsNamed) {
  auto engine = Engine();
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  std::string name;
  Completions done;
  engine->AddRequest("T", gw.BaseUrl() + kPath, {}, "{}",
                     [&](int code, const std::string& r, const std::string& b) {
                       // The name has to be read here because completions of a running engine run
                       // on its loop thread. It is stored before done is told, since the main
                       // thread reads it once the wait returns.
                       char buf[32] = {};
                       pthread_getname_np(pthread_self(), buf, sizeof buf);
                       name = buf;
                       done.Callback()(code, r, b);
                     },
                     0, 3000, 10000);
  ASSERT_TRUE(done.WaitFor(1, kWait));
  // Linux keeps 15 characters of a thread name, and "HttpClientManag" is exactly that many, so a
  // prefix is compared.
  EXPECT_EQ(name.rfind("HttpClientManag", 0), 0u) << name;
}

TEST_F(HttpEngineTest, CredentialCanaryNeverLogged) {
  // Distinctive values that occur nowhere else, so finding one in a log line or report means that
  // a credential got through unmasked.
  const std::string sig = "CANARYSIG0123456789";
  const std::string auth = "CANARYAUTH987654321";
  qv::test_support::LogCapture capture(kLogger, "verbose");
  std::vector<std::string> reports;
  // A fresh gateway and engine per run keep the four endings apart, while the log capture and the
  // list of reports collect across all of them.
  auto run = [&](Reply reply, int timeout_ms, bool cancel) {
    ApiGateway gw;
    ASSERT_TRUE(gw.Start());
    gw.SetReply(reply);
    auto engine = Engine();
    engine->SetAddressFamily(AF_INET);
    engine->SetFallbackAddress("127.0.0.1");
    Completions done;
    auto id = engine->AddRequest("T", gw.BaseUrl() + "/v2/lumora/appid/a/ap/access/get?sig=" + sig,
                                 {{"Authorization", auth}, {"X-TraceId", "T"}}, "{}",
                                 done.Callback(), 0, 300, timeout_ms);
    if (cancel) {
      // Cancelling after the arrival ensures that the credentials were really in use.
      ASSERT_TRUE(gw.WaitForRequests(1, kWait));
      engine->CancelRequest(id);
    }
    ASSERT_TRUE(done.WaitFor(1, kWait));
    for (const auto& o : done.Get()) reports.push_back(o.report);
    ASSERT_EQ(gw.Requests()[0].Header("Authorization").value_or(""), auth);  // sent as is
  };
  Reply failing;
  failing.status = 500;
  Reply never;
  never.mode = Reply::Mode::kNever;
  run(Reply{}, 10000, false);   // success
  run(failing, 800, false);     // failures, then time-out
  run(never, 0, true);          // cancel
  run(never, 500, false);       // time-out while waiting
  // Guards against a hollow pass: with nothing captured, the checks for missing credentials would
  // succeed trivially. The masked Authorization entry below likewise proves that headers were
  // logged at all.
  ASSERT_FALSE(capture.Lines().empty());
  EXPECT_FALSE(capture.Contains(sig)) << capture.Text();
  EXPECT_FALSE(capture.Contains(auth)) << capture.Text();
  EXPECT_TRUE(capture.Contains("Authorization:***("));
  for (const auto& report : reports) {
    EXPECT_EQ(report.find(sig), std::string::npos) << report;
    EXPECT_EQ(report.find(auth), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace libevent_http
