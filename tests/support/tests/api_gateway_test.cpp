// The gateway itself, driven by a raw socket client (plain and TLS) so that
// what it records and answers is checked without the library's clients.
#include "qv/test_support/api_gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace qv::test_support {
namespace {

using namespace std::chrono_literals;

// Limits each single wait for data, not the whole exchange: every chunk that arrives starts a
// fresh ten-second wait.
constexpr int kIoTimeoutMs = 10000;

int Connect(int family, uint16_t port) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // INADDR_LOOPBACK is a host-order constant and needs htonl, while in6addr_loopback above is
    // already in network order.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  }
  return fd;
}

// Sends `request` and reads until the peer closes (requests say Connection: close).
std::string Exchange(int fd, const std::string& request) {
  // MSG_NOSIGNAL turns a write to a peer that has gone into an error return; a SIGPIPE would end
  // the whole test process.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error ends the loop like a close does, so the caller gets whatever had
    // arrived by then, possibly an empty string.
    if (poll(&p, 1, kIoTimeoutMs) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// extra_headers must be empty or made of complete lines that each end in CRLF, because
// Content-Length is glued on right behind it. The length is taken from the body, so "{}" gives
// Content-Length: 2.
std::string Post(const std::string& target, const std::string& body,
                 const std::string& extra_headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Skips the four bytes of the blank line that ends the headers. A response without that blank line
// and one with an empty body both give "".
std::string BodyOf(const std::string& response) {
  size_t pos = response.find("\r\n\r\n");
  return pos == std::string::npos ? "" : response.substr(pos + 4);
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string err;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  r->parse(text.data(), text.data() + text.size(), &v, &err);
  return v;
}

// Both targets carry sig=S1, which must stay equal to the signature CredentialsAndUnknownPaths
// expects, or its 200 case turns into a refusal.
const std::string kDiscovery = "/v2/lumora/appid/app1/ap/access/get?sig=S1";
const std::string kUpload = "/v1/lumora/appkey/app1/skywatch/data/input?sig=S1";

TEST(ApiGatewayTest, DiscoveryRecordsRequestAndListsConnectors) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  gw.SetConnectors({{"127.0.0.1", 8000}, {"127.0.0.1", 8001}});
  gw.SetSourceIp("10.1.2.3");
  std::string resp = Exchange(Connect(AF_INET, gw.port()),
                              Post(kDiscovery, R"({"accType":"m","uId":"u"})",
                                   "Authorization: A1\r\nX-TraceId: T\r\n"));
  // rfind with position 0 can match only at the very start, so a result of 0 means the response
  // begins with this text.
  ASSERT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp;
  Json::Value v = Parse(BodyOf(resp));
  EXPECT_EQ(v["statusCode"].asInt(), 200);
  EXPECT_EQ(v["data"]["srcip"].asString(), "10.1.2.3");
  ASSERT_EQ(v["data"]["connectors"].size(), 2u);
  EXPECT_EQ(v["data"]["connectors"][1]["tcpPort"].asInt(), 8001);

  auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].line, "POST " + kDiscovery + " HTTP/1.1");
  // Post adds two more headers after the extra ones, hence "at least". The first three are pinned
  // by index to show that the gateway keeps the order in which they were sent.
  ASSERT_GE(reqs[0].headers.size(), 3u);
  EXPECT_EQ(reqs[0].headers[0].first, "Host");
  EXPECT_EQ(reqs[0].headers[1].first, "Authorization");
  EXPECT_EQ(reqs[0].headers[2].first, "X-TraceId");
  EXPECT_EQ(reqs[0].body, R"({"accType":"m","uId":"u"})");
  EXPECT_EQ(reqs[0].local_family, AF_INET);
}

// The verdict is read from statusCode in the JSON body, not from the HTTP status line.
TEST(ApiGatewayTest, UploadAcceptsRecordsAndRefusesOthers) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  struct Case {
    std::string body;
    int status_code;
  } cases[] = {
      {R"({"index":7,"mainType":7,"subType":0,"data":{"header":{},"body":1}})", 0},
      {"not json", 400},
      {R"({"index":7})", 400},
  };
  for (const auto& c : cases) {
    std::string resp = Exchange(Connect(AF_INET, gw.port()), Post(kUpload, c.body));
    EXPECT_EQ(Parse(BodyOf(resp))["statusCode"].asInt(), c.status_code) << c.body;
  }
  // Three bodies were posted and one was accepted, so the refused ones must not show up among the
  // uploads.
  EXPECT_EQ(gw.Uploads().size(), 1u);
}

TEST(ApiGatewayTest, CredentialsAndUnknownPaths) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  // Both discovery requests below carry the matching signature S1, so the Authorization header
  // alone decides between 401 and 200.
  gw.ExpectCredentials("S1", "A1");
  EXPECT_EQ(Parse(BodyOf(Exchange(Connect(AF_INET, gw.port()),
                                  Post(kDiscovery, "{}", "Authorization: wrong\r\n"))))
                ["statusCode"].asInt(),
            401);
  EXPECT_EQ(Parse(BodyOf(Exchange(Connect(AF_INET, gw.port()),
                                  Post(kDiscovery, "{}", "Authorization: A1\r\n"))))
                ["statusCode"].asInt(),
            200);
  EXPECT_EQ(Exchange(Connect(AF_INET, gw.port()), Post("/nothing", "")).rfind("HTTP/1.1 404", 0),
            0u);
}

// Queued replies are used up one per request in the order they were pushed, so the exchanges below
// must follow the pushes: 503, broken JSON, empty body, dropped connection, delayed 200.
TEST(ApiGatewayTest, ScriptedReplies) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  Reply status;
  status.status = 503;
  gw.PushReply(status);
  Reply bad;
  bad.body = "{not json";
  gw.PushReply(bad);
  Reply empty;
  empty.body = "";
  gw.PushReply(empty);
  Reply closed;
  closed.mode = Reply::Mode::kClose;
  gw.PushReply(closed);
  Reply slow;
  slow.delay = 200ms;
  gw.PushReply(slow);

  EXPECT_EQ(Exchange(Connect(AF_INET, gw.port()), Post(kDiscovery, "")).rfind("HTTP/1.1 503", 0),
            0u);
  EXPECT_EQ(BodyOf(Exchange(Connect(AF_INET, gw.port()), Post(kDiscovery, ""))), "{not json");
  EXPECT_EQ(BodyOf(Exchange(Connect(AF_INET, gw.port()), Post(kDiscovery, ""))), "");
  // The whole response is compared here, not just its body: a closed connection delivers no status
  // line either.
  EXPECT_EQ(Exchange(Connect(AF_INET, gw.port()), Post(kDiscovery, "")), "");
  // Taken before connecting, so the measured time covers the full exchange. Only a lower bound is
  // checked, which a slow machine cannot break.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(Connect(AF_INET, gw.port()), Post(kDiscovery, "")).rfind("HTTP/1.1 200", 0),
            0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // The request whose connection was dropped counts as well.
  EXPECT_EQ(gw.RequestCount(), 5u);
}

TEST(ApiGatewayTest, NeverAnsweredRequestIsReleasedWhenClientLeaves) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  Reply never;
  never.mode = Reply::Mode::kNever;
  gw.SetReply(never);
  // Sent by hand because Exchange would sit in poll for its full timeout waiting for a reply that
  // never comes.
  int fd = Connect(AF_INET, gw.port());
  std::string req = Post(kDiscovery, "");
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Makes sure the gateway already holds the request before the client leaves; closing right after
  // send could happen before it was read.
  ASSERT_TRUE(gw.WaitForRequests(1, 10s));
  close(fd);
  gw.Stop();  // must not hang or leak the held request
}

TEST(ApiGatewayTest, DualStackSharesOnePort) {
  GatewayOptions o;
  o.ipv6 = true;
  ApiGateway gw(o);
  ASSERT_TRUE(gw.Start());
  Exchange(Connect(AF_INET, gw.port()), Post(kDiscovery, ""));
  Exchange(Connect(AF_INET6, gw.port()), Post(kDiscovery, ""));
  // Exchange returns only once its connection is finished, so the two requests cannot overlap and
  // index 0 is the IPv4 one.
  auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].local_family, AF_INET);
  EXPECT_EQ(reqs[1].local_family, AF_INET6);
}

// TLS client verifying against the test CA only.
struct TlsOutcome {
  // Stays false when the handshake fails, as it is set only after SSL_connect has succeeded.
  bool verified = false;
  std::string response;
};
TlsOutcome TlsExchange(uint16_t port, const std::string& name, const std::string& request) {
  TlsOutcome out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, TestCertificates::Instance().CaFile().c_str(), nullptr);
  // With SSL_VERIFY_PEER a bad certificate makes SSL_connect itself fail, so the request is not
  // sent in that case.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  // The two calls do different jobs: this one tells the server which name is wanted (SNI), the
  // next makes the client check the certificate against that name.
  SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_set1_host(ssl, name.c_str());
  int fd = Connect(AF_INET, port);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    out.verified = SSL_get_verify_result(ssl) == X509_V_OK;
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.response.append(buf, n);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // SSL_set_fd does not hand over ownership, so SSL_free leaves the socket open and it is closed
  // here.
  close(fd);
  return out;
}

TEST(ApiGatewayTest, TlsCertificatesVerifyAsIntended) {
  struct Case {
    CertKind kind;
    std::string name;
    bool accepted;
  } cases[] = {
      {CertKind::kValid, "localhost", true},
      {CertKind::kValid, kMadeUpHost, true},
      {CertKind::kWrongName, "localhost", false},
      {CertKind::kExpired, "localhost", false},
      {CertKind::kUntrustedCa, "localhost", false},
  };
  // The certificate is picked through the options given to the constructor, so each case needs a
  // gateway of its own.
  for (const auto& c : cases) {
    GatewayOptions o;
    o.tls = true;
    o.cert = c.kind;
    ApiGateway gw(o);
    ASSERT_TRUE(gw.Start());
    TlsOutcome r = TlsExchange(gw.port(), c.name, Post(kDiscovery, ""));
    EXPECT_EQ(r.verified, c.accepted) << c.name << " kind " << static_cast<int>(c.kind);
    if (c.accepted) {
      EXPECT_EQ(r.response.rfind("HTTP/1.1 200", 0), 0u);
      ASSERT_EQ(gw.RequestCount(), 1u);
      EXPECT_EQ(gw.Requests()[0].sni, c.name);
    }
  }
}

}  // namespace
}  // namespace qv::test_support
