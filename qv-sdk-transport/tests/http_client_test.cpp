// The blocking HttpClient against the loopback gateway: request format per
// operation, URL handling, outcomes, TLS verification and the body callback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "net/http/http_client_impl.h"
#include "net/http/http_limits.h"
#include "qv/test_support/api_gateway.h"
#include "qv/test_support/test_certs.h"
#include "qv_http_client.h"
#include "qv_transport_sdk.h"

namespace qv_transport_sdk {
namespace {

using namespace std::chrono_literals;
using qv::test_support::ApiGateway;
using qv::test_support::CertKind;
using qv::test_support::GatewayOptions;
using qv::test_support::RecordedRequest;
using qv::test_support::Reply;

// By default the gateway answers a POST here with 200 but a GET with 405, so tests that expect 200
// from a GET script the reply first.
const char* kTarget = "/v2/lumora/appid/app1/ap/access/get?sig=S1";

// Keeps the order of arrival and any duplicates, so comparing the result checks order and number
// as well as presence.
std::vector<std::string> HeaderNames(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  return names;
}

// One plain gateway per test, started before the body runs. Most tests script its reply, make a
// blocking call through a new client, and compare the returned result with what the gateway
// recorded.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::test_support::TrustTestCa();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // gateway that did not start.
    ASSERT_TRUE(gateway_.Start());
  }
  // An empty URL selects the fixture's gateway. A test of the empty URL itself must therefore call
  // CreateHttpClient directly.
  std::shared_ptr<HttpClient> Client(std::string url = "") {
    return CreateHttpClient("test", url.empty() ? gateway_.BaseUrl() : url);
  }
  ApiGateway gateway_;
};

// The callable lets operations with different signatures share one table. It is always passed the
// common headers, and the entries for operations without a header argument ignore them.
struct FormatCase {
  const char* name;
  std::function<std::shared_ptr<HttpResult>(HttpClient&, const HttpClient::Headers&)> call;
  const char* method;
  std::string body;
  std::vector<std::string> header_names;  // expected order
  std::string content_type;               // expected value, "" = none
};

TEST_F(HttpClientTest, RequestFormatPerOperation) {
  // X-TraceId is listed first here but expected second on the wire: the caller's headers go out in
  // name order.
  const HttpClient::Headers headers{{"X-TraceId", "T1"}, {"Authorization", "A1"}};
  const HttpClient::Headers with_type{{"Content-Type", "text/plain"}, {"X-TraceId", "T1"}};
  // The zero byte in the middle shows that the given length counts. Treated as a C string, the
  // body would end after "a".
  const std::string payload = std::string("a\0b", 3);
  auto noop = [](const char*, size_t) {};
  // The caller's headers, with Content-Type among them, come first, then Host and Connection, and
  // Content-Length last. A POST carries Content-Length even without a body; a GET does not.
  std::vector<FormatCase> cases = {
      {"Get", [](HttpClient& c, auto&) { return c.Get(kTarget); }, "GET", "",
       {"Host", "Connection"}, ""},
      {"GetWithHeaders", [](HttpClient& c, auto& h) { return c.GetWithHeaders(kTarget, h); },
       "GET", "", {"Authorization", "X-TraceId", "Host", "Connection"}, ""},
      {"GetWithCallback", [&](HttpClient& c, auto&) { return c.GetWithCallback(kTarget, noop); },
       "GET", "", {"Host", "Connection"}, ""},
      {"GetWithHeadersAndCallback",
       [&](HttpClient& c, auto& h) { return c.GetWithHeadersAndCallback(kTarget, h, noop); },
       "GET", "", {"Authorization", "X-TraceId", "Host", "Connection"}, ""},
      {"GetWithCallbacks",
       [&](HttpClient& c, auto&) { return c.GetWithCallbacks(kTarget, noop, nullptr); }, "GET",
       "", {"Host", "Connection"}, ""},
      {"GetWithHeadersAndCallbacks",
       [&](HttpClient& c, auto& h) {
         return c.GetWithHeadersAndCallbacks(kTarget, h, noop, nullptr);
       },
       "GET", "", {"Authorization", "X-TraceId", "Host", "Connection"}, ""},
      {"Post", [](HttpClient& c, auto&) { return c.Post(kTarget); }, "POST", "",
       {"Host", "Connection", "Content-Length"}, ""},
      {"PostWithArg",
       [](HttpClient& c, auto&) {
         // The expected body is empty, so this argument must not appear in the request.
         static char junk[] = "ignored";
         return c.PostWithArg(kTarget, junk);
       },
       "POST", "", {"Host", "Connection", "Content-Length"}, ""},
      {"PostWithHeaders",
       [](HttpClient& c, auto& h) {
         static char junk[] = "ignored";
         return c.PostWithHeaders(kTarget, h, junk);
       },
       "POST", "", {"Authorization", "X-TraceId", "Host", "Connection", "Content-Length"}, ""},
      {"PostString",
       [](HttpClient& c, auto&) { return c.PostString(kTarget, "{\"a\":1}", "application/json"); },
       "POST", "{\"a\":1}", {"Content-Type", "Host", "Connection", "Content-Length"},
       "application/json"},
      {"PostStringWithHeaders",
       [](HttpClient& c, auto& h) {
         return c.PostStringWithHeaders(kTarget, h, "{}", "application/json");
       },
       "POST", "{}",
       {"Authorization", "Content-Type", "X-TraceId", "Host", "Connection", "Content-Length"},
       "application/json"},
      {"PostStringWithHeaders keeps caller's type",
       [&](HttpClient& c, auto&) {
         // The caller's own Content-Type wins over the argument, and the header count below makes
         // sure that the two are not both sent.
         return c.PostStringWithHeaders(kTarget, with_type, "{}", "application/json");
       },
       "POST", "{}", {"Content-Type", "X-TraceId", "Host", "Connection", "Content-Length"},
       "text/plain"},
      {"PostData",
       [&](HttpClient& c, auto&) {
         return c.PostData(kTarget, payload.data(), payload.size(), "application/octet-stream");
       },
       "POST", payload, {"Content-Type", "Host", "Connection", "Content-Length"},
       "application/octet-stream"},
      {"PostDataWithHeaders",
       [&](HttpClient& c, auto& h) {
         return c.PostDataWithHeaders(kTarget, h, payload.data(), payload.size(), "x/y");
       },
       "POST", payload,
       {"Authorization", "Content-Type", "X-TraceId", "Host", "Connection", "Content-Length"},
       "x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's gateway, so old requests must go before the count of one can
    // mean this call.
    gateway_.ClearRequests();
    auto client = Client();
    auto result = c.call(*client, headers);
    ASSERT_TRUE(result);
    ASSERT_EQ(gateway_.RequestCount(), 1u);
    RecordedRequest r = gateway_.Requests()[0];
    EXPECT_EQ(r.line, std::string(c.method) + " " + kTarget + " HTTP/1.1");
    EXPECT_EQ(HeaderNames(r), c.header_names);
    EXPECT_EQ(r.Header("Host").value_or(""), "127.0.0.1");
    // A client closes the connection after the request unless SetKeepAlive(true) was called.
    EXPECT_EQ(r.Header("Connection").value_or(""), "Close");
    EXPECT_EQ(r.HeaderCount("Content-Type"), c.content_type.empty() ? 0u : 1u);
    if (!c.content_type.empty()) {
      EXPECT_EQ(r.Header("Content-Type").value_or(""), c.content_type);
    }
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(HttpClientTest, KeepAliveSelectsConnectionHeader) {
  // One client is switched on and off again, which shows that the setting applies to the next
  // request and is not fixed at creation.
  auto client = Client();
  client->SetKeepAlive(true);
  client->Post(kTarget);
  client->SetKeepAlive(false);
  client->Post(kTarget);
  auto reqs = gateway_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Connection").value_or(""), "Keep-Alive");
  EXPECT_EQ(reqs[1].Header("Connection").value_or(""), "Close");
}

TEST_F(HttpClientTest, CallerHeadersAreNotChanged) {
  HttpClient::Headers headers{{"X-TraceId", "T"}};
  // The operation has to add Content-Type to the request. It must do so on its own copy, or a
  // caller reusing the map would send the type again with later requests.
  Client()->PostStringWithHeaders(kTarget, headers, "{}", "application/json");
  EXPECT_EQ(headers.size(), 1u);
}

TEST_F(HttpClientTest, BadUrlsGiveCodeOneAndReachNoServer) {
  const std::string port = std::to_string(gateway_.port());
  const std::string urls[] = {
      "ftp://127.0.0.1:" + port, "127.0.0.1:" + port, "http://", "https:///path", "",
      "::not a url::",           "http//127.0.0.1:" + port};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    // The length starts at 99 so that the 0 expected below can come from the callback alone, not
    // from the initial value.
    int calls = 0;
    size_t length = 99;
    // Creating a client with a bad URL succeeds; the error appears with the first request. The
    // callback still runs once, with length 0 and a pointer that is not null, so callers can rely
    // on it as the end signal.
    auto result = CreateHttpClient("test", url)->GetWithCallback("/", [&](const char* data, size_t len) {
      ++calls;
      length = len;
      EXPECT_NE(data, nullptr);
    });
    EXPECT_EQ(result->GetCode(), HTTP_CLIENT_BAD_URL);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(length, 0u);
  }
  EXPECT_EQ(gateway_.RequestCount(), 0u);
  EXPECT_EQ(gateway_.ConnectionCount(), 0u);
}

TEST_F(HttpClientTest, PortComesFromUrlDefaultOrFactory) {
  // A given port of -1 leaves the choice to the URL. In the second case port 1 from the URL must
  // lose against the gateway's port.
  struct Case {
    std::string url;
    int given;
    int expected;
  } cases[] = {
      // Default ports are checked without connecting, in http_make_request_test.
      {"http://127.0.0.1:" + std::to_string(gateway_.port()), -1, gateway_.port()},
      {"http://127.0.0.1:1", gateway_.port(), gateway_.port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Built directly rather than through the factory, to get at port(), which the test reads from
    // the implementation class.
    HttpClientImpl client(c.url, c.given);
    client.SetRequestTimeout(5000);
    client.Get("/");
    EXPECT_EQ(client.port(), c.expected);
  }
  // The factory's port wins over the URL's: the request reached the gateway.
  EXPECT_EQ(gateway_.RequestCount(), 2u);
  auto via_factory =
      CreateHttpClient("test", "http://127.0.0.1:1", static_cast<int>(gateway_.port()));
  EXPECT_EQ(via_factory->Post(kTarget)->GetCode(), 200);
}

// The expected code is either the server's status or one of the client's own codes. An error
// status keeps its body, whereas a request without a reply has none.
struct OutcomeCase {
  const char* name;
  Reply reply;
  int64_t request_timeout_ms;
  int code;
  bool has_body;
};

TEST_F(HttpClientTest, Outcomes) {
  Reply ok;
  ok.body = "hello";
  Reply error;
  error.status = 500;
  error.body = "server broke";
  Reply close;
  close.mode = Reply::Mode::kClose;
  Reply never;
  never.mode = Reply::Mode::kNever;
  Reply slow;
  slow.delay = 100ms;
  slow.body = "late";
  std::vector<OutcomeCase> cases = {
      {"200", ok, 60000, 200, true},
      {"500 with body", error, 60000, 500, true},
      {"closed before status line", close, 60000, HTTP_CLIENT_NO_RESPONSE, false},
      {"never answered", never, 300, HTTP_CLIENT_TIMED_OUT, false},
      {"slow but in time", slow, 10000, 200, true},
  };
  // There is no retrying here, unlike in the asynchronous engine: one call gives one attempt and
  // its outcome.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.SetReply(c.reply);
    auto client = Client();
    client->SetRequestTimeout(c.request_timeout_ms);
    int calls = 0;
    std::string seen;
    auto result = client->GetWithCallback("/any", [&](const char* d, size_t n) {
      ++calls;
      // Copied inside the callback so that it can be compared with the result's body after the
      // call has returned.
      seen.assign(d, n);
    });
    EXPECT_EQ(result->GetCode(), c.code);
    EXPECT_EQ(result->GetCodeAlias(), c.code);
    // The callback runs once per request, on failure as well, and receives the complete body in
    // one piece.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, std::string(result->GetBody(), result->GetBodySize()));
    EXPECT_EQ(result->GetBodySize() > 0, c.has_body);
    // The byte after the body is a zero that the size does not count. This holds for empty bodies
    // too, so GetBody can be indexed after a failed request.
    EXPECT_EQ(result->GetBody()[result->GetBodySize()], '\0');
    // The result leaves the response headers empty, even after a 200.
    EXPECT_TRUE(result->GetHeaders().empty());
  }
}

TEST_F(HttpClientTest, ConnectTimeoutCountsInWholeSeconds) {
  // The connection time-out also bounds reads: against a server that never
  // answers, a whole second of it ends the request first (code 0), while
  // 999 ms round down to none and the request time-out ends it (20).
  Reply never;
  never.mode = Reply::Mode::kNever;
  gateway_.SetReply(never);
  // 1500 ms give one whole second, which passes before the 4000 ms request time-out. 999 ms give
  // zero seconds, so the request time-out is the one left to act.
  struct Case {
    int64_t connect_timeout_ms;
    int code;
  } cases[] = {{1500, HTTP_CLIENT_NO_RESPONSE}, {999, HTTP_CLIENT_TIMED_OUT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect_timeout_ms);
    auto client = Client();
    client->SetConnectTimeout(c.connect_timeout_ms);
    client->SetRequestTimeout(4000);
    EXPECT_EQ(client->Post(kTarget)->GetCode(), c.code);
  }
}

TEST_F(HttpClientTest, RefusedConnectionGivesZero) {
  // Starting and stopping a gateway yields a port that was just in use and has no listener any
  // more, so the connection is refused instead of timing out.
  ApiGateway closed;
  ASSERT_TRUE(closed.Start());
  const std::string url = closed.BaseUrl();
  closed.Stop();
  auto result = Client(url)->Get("/");
  EXPECT_EQ(result->GetCode(), HTTP_CLIENT_NO_RESPONSE);
  EXPECT_EQ(result->GetBodySize(), 0u);
}

TEST_F(HttpClientTest, OversizedRepliesAreRefused) {
  // Half a cap leaves room for the rest of the reply; one byte more than the cap exceeds it with
  // the filler or body alone.
  struct Case {
    const char* name;
    size_t header_bytes;  // one extra response header of this many bytes
    size_t body_bytes;
    int code;
  } cases[] = {
      {"header within the cap", kMaxResponseHeadersSize / 2, 10, 200},
      {"header over the cap", kMaxResponseHeadersSize + 1, 10, HTTP_CLIENT_NO_RESPONSE},
      {"body within the cap", 10, kMaxResponseBodySize / 2, 200},
      {"body over the cap", 10, kMaxResponseBodySize + 1, HTTP_CLIENT_NO_RESPONSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    reply.headers = {{"X-Filler", std::string(c.header_bytes, 'h')}};
    reply.body = std::string(c.body_bytes, 'x');
    gateway_.SetReply(reply);
    auto result = Client()->Get(kTarget);
    EXPECT_EQ(result->GetCode(), c.code);
    // A reply over the cap is dropped as a whole: neither the status 200 nor the part of the body
    // already read reaches the caller.
    EXPECT_EQ(result->GetBodySize(), c.code == 200 ? c.body_bytes : 0u);
  }
}

TEST_F(HttpClientTest, CancelEndsRunningRequestAndIsHarmlessOtherwise) {
  auto client = Client();
  client->Cancel();  // idle: nothing happens
  Reply never;
  never.mode = Reply::Mode::kNever;
  gateway_.SetReply(never);
  // Get blocks this thread, so the cancel has to come from another one. It waits for the request
  // to arrive, because a cancel of an idle client has no effect and the call would then run on to
  // its time-out.
  std::thread canceller([&] {
    ASSERT_TRUE(gateway_.WaitForRequests(1, 10s));
    client->Cancel();
  });
  auto result = client->Get(kTarget);
  canceller.join();
  EXPECT_EQ(result->GetCode(), HTTP_CLIENT_CANCELLED);
  client->Cancel();  // after completion: nothing happens
  gateway_.SetReply(Reply{});
  // The cancel after completion is not remembered: the next request on the same client runs
  // normally.
  EXPECT_EQ(client->Post(kTarget)->GetCode(), 200);
}

TEST_F(HttpClientTest, ConcurrentCallersAreSerialised) {
  Reply slow;
  // The delay keeps a request open long enough for the other threads to call in meanwhile. Run one
  // after another, the four take at least 200 ms, and all of them must succeed.
  slow.delay = 50ms;
  gateway_.SetReply(slow);
  auto client = Client();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (client->Post(kTarget)->GetCode() == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(gateway_.RequestCount(), 4u);
}

TEST_F(HttpClientTest, TargetWithLineBreakIsRefusedAndReachesNoServer) {
  // A line break would end the request line early and let the rest of the
  // target pass for headers of its own.
  const char* targets[] = {"/a\r\nX-Injected: 1", "/a\nX-Injected: 1", "/a\rb"};
  // CR and LF are refused singly as well as in pairs, since a lenient server may accept either one
  // as a line end.
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    int calls = 0;
    auto result = Client()->GetWithCallback(target, [&](const char*, size_t n) {
      ++calls;
      EXPECT_EQ(n, 0u);
    });
    // The refusal has its own code, apart from the one for a bad URL, and comes before any
    // connection is opened. The callback still runs once with an empty body.
    EXPECT_EQ(result->GetCode(), HTTP_CLIENT_REQUEST_REFUSED);
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(gateway_.ConnectionCount(), 0u);
}

// Sends this process's standard output and error to a file while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    // Text buffered before the capture is written out first, or it would end up in the file.
    std::fflush(stdout);
    std::fflush(stderr);
    char name[] = "/tmp/qv-http-console-XXXXXX";
    // mkstemp writes the final name into the array, so the path is copied after this call.
    fd_ = mkstemp(name);
    path_ = name;
    // The duplicates keep the original targets reachable. Redirecting the descriptors themselves
    // also catches output that libraries write without going through this program's streams.
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    dup2(fd_, STDOUT_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  // If Finish has run, Restore does nothing here and just the file is removed. On an early exit
  // this is what gives the console back.
  ~ConsoleCapture() {
    Restore();
    std::remove(path_.c_str());
  }
  // Ends the capture and returns everything written meanwhile.
  std::string Finish() {
    // Restoring first also flushes, so text still in the stdio buffers is in the file before it is
    // read.
    Restore();
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void Restore() {
    // fd_ doubles as the flag for an active capture. It is set to -1 at the end, so a second call
    // cannot close descriptors that may belong to something else by then.
    if (fd_ < 0) return;
    // Flushing must come before the descriptors are switched back; afterwards the buffered text
    // would go to the real console and be missing from the file.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::string path_;
};

TEST_F(HttpClientTest, CredentialCanaryNeverPrinted) {
  // The blocking client writes no log lines of its own; nothing it or
  // libevent prints may carry the signature or the authorisation value.
  const std::string sig = "CANARYSIG0123456789";
  const std::string auth = "CANARYAUTH987654321";
  const std::string target = "/v2/lumora/appid/app1/ap/access/get?sig=" + sig;
  const HttpClient::Headers headers{{"Authorization", auth}, {"X-TraceId", "T"}};
  Reply failing;
  failing.status = 500;
  Reply never;
  never.mode = Reply::Mode::kNever;
  ApiGateway refusing;
  ASSERT_TRUE(refusing.Start());
  // The URL is taken while the gateway runs; after Stop it leads to a port that refuses
  // connections.
  const std::string refused_url = refusing.BaseUrl();
  refusing.Stop();

  // Outcomes are collected and checked after the capture, because a failure message printed during
  // it would go into the file instead of the console.
  struct Outcome {
    int code;
    int calls;
  };
  std::vector<Outcome> outcomes;
  std::string printed;
  {
    ConsoleCapture console;
    auto run = [&](const std::string& url, const Reply& reply, int64_t timeout_ms, bool cancel) {
      gateway_.SetReply(reply);
      auto client = Client(url);
      client->SetRequestTimeout(timeout_ms);
      std::thread canceller;
      if (cancel) {
        // The gateway keeps its requests from run to run, so the canceller waits for one more than
        // are there now.
        const size_t seen = gateway_.RequestCount();
        // The count is captured by value because it goes out of scope at the end of this block
        // while the thread still needs it.
        canceller = std::thread([&, seen] {
          if (gateway_.WaitForRequests(seen + 1, 10s)) client->Cancel();
        });
      }
      int calls = 0;
      auto result = client->GetWithHeadersAndCallback(target.c_str(), headers,
                                                      [&](const char*, size_t) { ++calls; });
      // Joined before the lambda returns, since the thread uses the client and destroying a
      // joinable std::thread ends the program.
      if (canceller.joinable()) canceller.join();
      outcomes.push_back({result->GetCode(), calls});
    };
    run("", Reply{}, 10000, false);        // success
    run("", failing, 10000, false);        // error status
    run(refused_url, Reply{}, 10000, false);  // connection refused
    run("", never, 60000, true);           // cancel
    run("", never, 300, false);            // time-out
    printed = console.Finish();
  }
  // The first run counts as a success although its status is 405: the gateway answers a GET on
  // this target that way, and the exchange itself completed.
  const int expected[] = {405, 500, HTTP_CLIENT_NO_RESPONSE, HTTP_CLIENT_CANCELLED,
                          HTTP_CLIENT_TIMED_OUT};
  // Stops the test on a length mismatch, so the loop cannot read past the expected codes.
  ASSERT_EQ(outcomes.size(), std::size(expected));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].code, expected[i]) << i;
    EXPECT_EQ(outcomes[i].calls, 1) << i;  // the body callback runs on every path
  }
  EXPECT_EQ(printed.find(sig), std::string::npos) << printed;
  EXPECT_EQ(printed.find(auth), std::string::npos) << printed;
  // Sent as given.
  ASSERT_GE(gateway_.RequestCount(), 1u);
  // Shows that the value was really sent. Without this, a client that dropped the header would
  // pass the checks above.
  EXPECT_EQ(gateway_.Requests()[0].Header("Authorization").value_or(""), auth);
}

// Has no gateway of its own, because each case needs one with a different certificate or address
// family.
class HttpClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override { qv::test_support::TrustTestCa(); }
};

TEST_F(HttpClientTlsTest, VerifiesCertificateAndHostName) {
  // The wrong-name certificate is tried with a host name and with an address, as both have to
  // match the certificate. A failed check gives the same code as a connection without a reply.
  struct Case {
    CertKind kind;
    std::string host;
    bool ipv6;
    int code;
  } cases[] = {
      {CertKind::kValid, "localhost", false, 200},
      {CertKind::kValid, "127.0.0.1", false, 200},
      {CertKind::kValid, "::1", true, 200},
      {CertKind::kWrongName, "localhost", false, HTTP_CLIENT_NO_RESPONSE},
      {CertKind::kWrongName, "127.0.0.1", false, HTTP_CLIENT_NO_RESPONSE},
      {CertKind::kExpired, "localhost", false, HTTP_CLIENT_NO_RESPONSE},
      {CertKind::kUntrustedCa, "localhost", false, HTTP_CLIENT_NO_RESPONSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " kind " + std::to_string(static_cast<int>(c.kind)));
    GatewayOptions options;
    options.tls = true;
    options.cert = c.kind;
    options.ipv6 = c.ipv6;
    // Exactly one family listens, so the ::1 case can succeed over IPv6 alone.
    options.ipv4 = !c.ipv6;
    ApiGateway gateway(options);
    ASSERT_TRUE(gateway.Start());
    auto client = CreateHttpClient("test", gateway.BaseUrl(c.host));
    client->SetRequestTimeout(10000);
    auto result = client->PostString(kTarget, "{}", "application/json");
    EXPECT_EQ(result->GetCode(), c.code);
    if (c.code == 200) {
      ASSERT_EQ(gateway.RequestCount(), 1u);
      // SNI carries names only, never addresses.
      EXPECT_EQ(gateway.Requests()[0].sni, c.host == "localhost" ? "localhost" : "");
    } else {
      // The handshake fails before the request is written, so neither the target nor the body
      // reaches the server.
      EXPECT_EQ(gateway.RequestCount(), 0u);
      EXPECT_EQ(result->GetBodySize(), 0u);
    }
  }
}

}  // namespace
}  // namespace qv_transport_sdk
