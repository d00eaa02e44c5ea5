// The transport library against hostile peers and callers, tried as an
// attacker would: deep JSON, huge bodies, secrets and peer texts built to
// break log lines and URLs, status lines and headers no HTTP library would
// send, heartbeat intervals that would flood the server, outdated TLS.
//
// One case per row; each runs in its own process (one gtest case each) and
// waits on conditions with deadlines only. A case that used to end the
// process (an uncaught exception) fails as a crashed test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LoginResp.pb.h"
#include "common/log_text.h"
#include "common/mask.h"
#include "http_engine_support.h"
#include "net/http/http_codes.h"
#include "network_manager_fixture.h"
#include "qv/test_support/log_capture.h"
#include "qv/test_support/raw_http_peer.h"
#include "qv/test_support/test_certs.h"
#include "qv_http_client.h"
#include "qv_transport_sdk.h"
#include "transport_codes.h"

namespace {

using namespace nm_test;
using namespace qv_transport_sdk;
using qv::test_support::ApiGateway;
using qv::test_support::GatewayOptions;
using qv::test_support::LogCapture;
using qv::test_support::RawHttpPeer;
using qv::test_support::Reply;

// A network manager against the loopback peers, logging at verbose level.
struct Env {
  // The order matters: the capture needs the client's logger, so it is built after the client and
  // destroyed before it, and the peers outlive the client that is connected to them.
  Peers peers;
  Client client{"hostile"};
  LogCapture capture{client.logger(), "verbose"};
  Env() {
    // The recorder is shared by the whole process, so results left by an earlier environment must
    // go before this one counts its own.
    Recorder::Get().Clear();
    peers.Configure(client.nm());
  }
  // The first login's result code, or a value no code has when none came.
  int LoginResult(const std::string& sig = "SIG", const std::string& auth = "AUTH") {
    // The count before the call is the index of this login's result, which lets one case log in
    // several times.
    const size_t before = Recorder::Get().Results().size();
    // 1 means that Login itself refused, 2 that no callback came within 20 seconds. The library's
    // own codes are zero or negative, so neither can be mistaken for one.
    if (client.Login("TRACEH", nullptr, 0, sig, auth) != TRANSPORT_OK) return 1;
    if (!Recorder::Get().WaitForResults(before + 1, 20s)) return 2;
    return Recorder::Get().Results()[before].code;
  }
  // No log line begins with text the peer put after a line break.
  void ExpectNoForgedLine(const std::string& forged) {
    // The text may appear inside a line; only right behind a line feed or a carriage return would
    // it look like a line of its own.
    const std::string text = capture.Text();
    EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
    EXPECT_EQ(text.find("\r" + forged), std::string::npos) << text;
  }
};

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string PercentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs two characters after the percent sign, otherwise the sign is copied as it is. Decoding
    // is a single pass: %25zz becomes %zz, and that percent sign is not looked at again. A plus
    // sign stays a plus sign.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ------------------------------------------------------------ the cases

void DiscoveryReplyNestedDeep() {
  Env env;
  Reply deep;
  // Two shapes are tried against the same client, arrays first and then objects. Both texts are
  // well formed, so only their depth can explain the JSON error, and the second login shows that
  // the client still works after the first.
  deep.body = Nested(1100);
  env.peers.gateway.SetReply(deep);
  EXPECT_EQ(env.LoginResult(), TRANSPORT_ERR_JSON);
  Reply objects;
  std::string text;
  // Each round opens one object whose value is the next one; the innermost value is 1 and as many
  // braces close the text.
  for (int i = 0; i < 1100; ++i) text += "{\"data\":";
  objects.body = text + "1" + std::string(1100, '}');
  env.peers.gateway.SetReply(objects);
  EXPECT_EQ(env.LoginResult(), TRANSPORT_ERR_JSON);
}

void CallerJsonNestedDeep() {
  qvTransportClient* client = CreateClient("hostile");
  ASSERT_NE(client, nullptr);
  // Brackets that never close, unlike the balanced text of Nested; both forms must end in the same
  // error code.
  const std::string brackets(1100, '[');
  EXPECT_EQ(client->setSdkConfig(brackets.c_str()), TRANSPORT_ERR_JSON);
  EXPECT_EQ(client->setLocalSdkConfig(Nested(1100).c_str()), TRANSPORT_ERR_JSON);
  uint32_t serial = 0;
  EXPECT_EQ(client->login(&serial, brackets.c_str(), OnLogin, nullptr), TRANSPORT_ERR_JSON);
  // Here the required fields are all plain and the depth sits inside the value of auth, so a check
  // of the outermost level alone would not notice it.
  const std::string params = R"({"userId":"u","appId":"a","sig":"s","auth":)" + Nested(1100) + "}";
  EXPECT_EQ(client->login(&serial, params.c_str(), OnLogin, nullptr), TRANSPORT_ERR_JSON);
  ReleaseClient(client);
}

void HugeNon200DiscoveryBody() {
  Env env;
  env.client.nm().SetRequestHttpTimeout(1500, 1);
  Reply huge;
  huge.status = 500;
  huge.body = std::string(8 * 1024 * 1024 - 64, 'B');
  env.peers.gateway.SetReply(huge);
  EXPECT_EQ(env.LoginResult(), TRANSPORT_ERR_HTTP);
  const std::string text = env.capture.Text();
  EXPECT_GE(env.peers.gateway.RequestCount(), 1u);
  // Every retry is logged, each with a bounded prefix of the body.
  EXPECT_LT(text.size(), 256u * 1024) << "log bytes";
  // One B more than the allowed prefix would show that the cut was missed. The size must still be
  // logged as a number, here (8388544 bytes).
  EXPECT_EQ(text.find(std::string(kLogPeerTextMax + 1, 'B')), std::string::npos);
  EXPECT_NE(text.find("(" + std::to_string(huge.body->size()) + " bytes)"), std::string::npos);
}

// A sig built to end the query value early, an appId built to end the path.
void SecretsWithUrlCharacters() {
  Env env;
  // In a URL, '&' would end the value, '#' would start the fragment, and %zz is no valid escape.
  // The gateway sees the whole sig only if each such character is percent-encoded.
  const std::string sig = "S1g&SECRET#TAIL?q r%zz,COMMA'Q";
  const std::string auth = "Au&th#SECRET2\"x";
  env.client.nm().SetRequestHttpTimeout(1500, 1);
  // First a discovery that fails: its report names the URL and ends in the
  // callback text.
  Reply failing;
  failing.status = 500;
  env.peers.gateway.SetReply(failing);
  EXPECT_EQ(env.LoginResult(sig, auth), TRANSPORT_ERR_HTTP);
  // Then one the gateway accepts only with the whole sig and authorisation.
  env.peers.gateway.SetReply(Reply{});
  // Set only after the failing login, so that this success proves that both values arrived
  // complete.
  env.peers.gateway.ExpectCredentials(sig, auth);
  EXPECT_EQ(env.LoginResult(sig, auth), TRANSPORT_OK);
  const auto requests = env.peers.gateway.Requests();
  ASSERT_FALSE(requests.empty());
  const std::string target = requests.back().target;
  // The offset of 5 skips the text ?sig= itself. The sig is the last thing in the target, so the
  // rest decodes to exactly the original value.
  EXPECT_EQ(PercentDecoded(target.substr(target.find("?sig=") + 5)), sig) << target;

  // Several pieces stand behind characters such as '&', '#' and the comma, so masking that stopped
  // at one of them would leave its piece visible. The last entry is the percent-encoded form.
  const std::vector<std::string> leaks = {"SECRET", "TAIL", "COMMA", "Au&th", "%26SECRET"};
  auto expect_clean = [&](const std::string& where, const std::string& text) {
    for (const auto& leak : leaks) {
      EXPECT_EQ(text.find(leak), std::string::npos) << leak << " in " << where << ":\n" << text;
    }
  };
  expect_clean("log lines", env.capture.Text());
  for (const auto& r : Recorder::Get().Results()) expect_clean("callback text", r.desc);
  for (const auto& e : Recorder::Get().Events()) expect_clean("observer text", e.text);
  // Without this check an empty log would pass as well; the masked form has to be there.
  EXPECT_TRUE(env.capture.Contains(MaskSecret(sig)));
}

void AppIdWithUrlCharacters() {
  Env env;
  // The parameters are filled in directly because LoginResult has no argument for the appId.
  qv_transport_sdk::LoginParams p;
  p.userId = "u";
  p.appId = "app?x=1&y#z";
  p.sig = "SIG";
  p.auth = "AUTH";
  p.traceId = "TRACEA";
  uint32_t serial = env.client.core().GetNextSerialNumber();
  ASSERT_EQ(env.client.nm().Login(&serial, p, OnLogin, nullptr), TRANSPORT_OK);
  ASSERT_TRUE(env.peers.gateway.WaitForRequests(1, 10s));
  const std::string target = env.peers.gateway.Requests()[0].target;
  const std::string prefix = qv::test_support::kDiscoveryPrefix;
  const size_t end = target.find(qv::test_support::kDiscoverySuffix);
  ASSERT_NE(end, std::string::npos) << target;
  // Only the part of the path between the fixed prefix and suffix is decoded, and it must give
  // back the whole appId.
  EXPECT_EQ(PercentDecoded(target.substr(prefix.size(), end - prefix.size())), p.appId);
  // The first raw question mark has to be the one before sig. An appId sent as it is would give
  // ?x=1&y at this place.
  EXPECT_EQ(target.substr(target.find('?')), "?sig=SIG");
}

void SrcIpWithLineBreaks() {
  Env env;
  env.peers.gateway.SetSourceIp("10.0.0.1\r\n[forged] srcip line");
  EXPECT_EQ(env.LoginResult(), TRANSPORT_OK);
  env.ExpectNoForgedLine("[forged]");
  // The line break must show up as the visible characters \r\n, so the value is still readable in
  // the log but stays on one line.
  EXPECT_TRUE(env.capture.Contains("10.0.0.1\\r\\n[forged]"));
}

void TcpIpWithLineBreaks() {
  Env env;
  // Both entries lead to the same port. The second has a plain address, so the login can succeed
  // even if the first cannot be used.
  env.peers.gateway.SetConnectors(
      {{"127.0.0.1\r\n[forged] tcpIp line", env.peers.server.port()}, {"127.0.0.1", env.peers.server.port()}});
  EXPECT_EQ(env.LoginResult(), TRANSPORT_OK);
  env.ExpectNoForgedLine("[forged]");
}

// A server's trace id on a pushed frame, built to start log lines of its own.
void TraceIdWithLineBreaksInFrame() {
  Env env;
  ASSERT_EQ(env.LoginResult(), TRANSPORT_OK);
  // Besides the line break, the id carries the terminal sequence that clears the screen. Its
  // escape byte must be logged as the four characters \x1b.
  const std::string trace = "T1\r\n[forged] trace line\x1b[2J";
  // No route is registered for this type, so the frame ends in a log line that names the type.
  const uint32_t unrouted = 77;
  ASSERT_TRUE(env.peers.server.SendRaw(env.peers.server.LatestConnection(),
                                       qv::test_support::AccessServer::MakeFrame(unrouted, 0, 3, "x", 0, trace)));
  // The frame is handled on another thread. Waiting for its line comes first, as the search for a
  // forged line would otherwise pass before anything was logged.
  ASSERT_TRUE(env.capture.WaitFor("Not Found MsgType 77", 10s));
  env.ExpectNoForgedLine("[forged]");
  EXPECT_TRUE(env.capture.Contains("T1\\r\\n[forged] trace line\\x1b[2J"));
  EXPECT_EQ(env.capture.Text().find('\x1b'), std::string::npos);
}

void AuthorizationWithLineBreakInDiscovery() {
  Env env;
  // The error comes through the callback: a refusal by Login itself would have made LoginResult
  // return 1. The request count then shows that nothing was sent.
  EXPECT_EQ(env.LoginResult("SIG", "AUTH\r\nX-Injected: 1"), TRANSPORT_ERR_INVALID_PARAMS);
  EXPECT_EQ(env.peers.gateway.RequestCount(), 0u);
}

void HeartbeatIntervalOfOneMs() {
  Env env;
  auth::LoginRespInner body;
  // The server asks for one heartbeat per millisecond; the manager must raise that to its minimum.
  // The 60-second timeout is far longer than the second that is counted below.
  body.set_hbrangeintervalms(1);
  body.set_hbrangetimeoutms(60000);
  env.peers.server.SetLoginReply(200, body);
  ASSERT_EQ(env.LoginResult(), TRANSPORT_OK);
  // A floor of a few hundred milliseconds; this case holds it to at least 100.
  constexpr int32_t kFloorAtLeastMs = 100;
  EXPECT_EQ(env.client.nm().GetSnapshot().heartbeat_interval_ms, kMinHeartbeatIntervalMs);
  EXPECT_GE(kMinHeartbeatIntervalMs, kFloorAtLeastMs);
  auto heartbeats = [&] {
    size_t n = 0;
    for (const auto& f : env.peers.server.Frames()) {
      // The comparison adds 1 for a heartbeat and 0 for other frames.
      n += f.kind == qv::test_support::ReceivedFrame::Kind::kHeartbeat;
    }
    return n;
  };
  // Heartbeats may have been sent since the login, so only those after this point count.
  const size_t at_start = heartbeats();
  // One second at the floor allows a handful; a 1 ms interval would send
  // hundreds. Waits the second out unless the flood shows earlier.
  const size_t limit = 1000 / kFloorAtLeastMs + 3;
  // False is the good result here: the condition did not come true during the whole second.
  EXPECT_FALSE(Recorder::Get().WaitFor([&] { return heartbeats() - at_start > limit; }, 1s))
      << heartbeats() - at_start << " heartbeats in a second";
}

// ------------------------------------------------ synchronous client

struct StatusCase {
  const char* status_line;
  int code;
};

void StatusLinesOutOfRange() {
  RawHttpPeer peer;
  ASSERT_TRUE(peer.Start());
  // The rows mark the edges: 599 is accepted and 600 is not, 099 is below the range, and 0200 has
  // four digits although its value is 200.
  const StatusCase cases[] = {
      {"HTTP/1.1 20 X", HTTP_CLIENT_BAD_STATUS},    {"HTTP/1.1 8 X", HTTP_CLIENT_BAD_STATUS},
      {"HTTP/1.1 -3 X", HTTP_CLIENT_BAD_STATUS},    {"HTTP/1.1 0200 X", HTTP_CLIENT_BAD_STATUS},
      {"HTTP/1.1 600 X", HTTP_CLIENT_BAD_STATUS},   {"HTTP/1.1 099 X", HTTP_CLIENT_BAD_STATUS},
      {"HTTP/1.1 200 OK", 200},                     {"HTTP/1.1 599 Odd", 599},
      {"HTTP/1.1 404 Not Found", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    peer.SetReply(std::string(c.status_line) + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    // A new client for each row, since the peer closes its connection after each reply.
    auto client = CreateHttpClient("hostile", peer.BaseUrl());
    client->SetRequestTimeout(5000);
    const auto result = client->Get("/x");
    EXPECT_EQ(result->GetCode(), c.code);
    if (c.code == HTTP_CLIENT_BAD_STATUS) {
      // The peer did send the two bytes hi, so a size of zero shows that the body of a refused
      // status line is not handed on.
      EXPECT_EQ(result->GetBodySize(), 0u);
    }
  }
}

void HeaderWithLineBreakInSyncClient() {
  RawHttpPeer peer;
  ASSERT_TRUE(peer.Start());
  peer.SetReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto client = CreateHttpClient("hostile", peer.BaseUrl());
  client->SetRequestTimeout(5000);
  // Three forms of line break: the full pair, a line feed alone, and a carriage return at the very
  // end of the value.
  for (const char* value : {"token\r\nX-Injected: 1", "token\nX", "token\r"}) {
    SCOPED_TRACE(value);
    HttpClient::Headers headers{{"Authorization", value}};
    EXPECT_EQ(client->GetWithHeaders("/x", headers)->GetCode(), HTTP_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(client->PostStringWithHeaders("/x", headers, "{}", "application/json")->GetCode(),
              HTTP_CLIENT_INVALID_ARGUMENT);
  }
  // The headers must be checked before anything is sent, so the peer has seen none of the six
  // calls.
  EXPECT_EQ(peer.RequestCount(), 0u);
  HttpClient::Headers fine{{"Authorization", "token"}};
  // The counterpart: the same client and peer work with a plain value, so the zero above came from
  // the refusal and not from a peer out of reach.
  EXPECT_EQ(client->GetWithHeaders("/x", fine)->GetCode(), 200);
  EXPECT_NE(peer.LastRequest().find("Authorization: token\r\n"), std::string::npos);
}

void HeaderWithLineBreakInEngine() {
  ApiGateway gateway;
  ASSERT_TRUE(gateway.Start());
  libevent_http::HttpClientManager engine("hostile-engine", "TAG");
  libevent_http::testing::Completions done;
  engine.AddRequest("TRACE", gateway.BaseUrl() + "/x", {{"Authorization", "a\r\nX-Injected: 1"}}, "{}",
                    done.Callback(), 0, 1000, 3000);
  // The engine reports a bad header through the callback like other results, so the test waits for
  // it instead of checking a return value.
  ASSERT_TRUE(done.WaitFor(1, 10s));
  EXPECT_EQ(done.Get()[0].code, libevent_http::kHttpErrInvalidHeader);
  EXPECT_EQ(gateway.RequestCount(), 0u);
}

// ------------------------------------------------------------ TLS

// Lets this process's OpenSSL speak anything down to TLS 1.0 by default, so
// that only the clients' own minimum can refuse an outdated server. Must run
// before OpenSSL reads its configuration, i.e. first in the case.
void AllowOldTlsByDefault() {
  // A static local, so the file is written once per process however often the function is called.
  static const std::string path = [] {
    std::string p = testing::TempDir() + "qv-hostile-openssl.cnf";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is used. SECLEVEL=0 is needed beside MinProtocol because newer OpenSSL
    // releases also turn old protocols down by security level.
    std::ofstream(p) << "openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n"
                        "[ssl_sect]\nsystem_default = system_default_sect\n[system_default_sect]\n"
                        "MinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0\n";
    return p;
  }();
  setenv("OPENSSL_CONF", path.c_str(), 1);
}

// The holder owns the gateway, and the returned pointer is valid only as long as the holder keeps
// it. A failed start gives nullptr, which the cases check before going on. The options are taken
// by value, so the caller's copy keeps its own tls setting.
ApiGateway* StartTlsGateway(std::unique_ptr<ApiGateway>& holder, GatewayOptions options) {
  options.tls = true;
  holder = std::make_unique<ApiGateway>(options);
  // The test authority is trusted before a client exists, so that an unknown issuer is not what
  // makes the connection fail.
  qv::test_support::TrustTestCa();
  return holder->Start() ? holder.get() : nullptr;
}

void Tls11ListenerRefusedBySyncClient() {
  AllowOldTlsByDefault();
  std::unique_ptr<ApiGateway> holder;
  GatewayOptions options;
  options.tls11_only = true;
  ApiGateway* gateway = StartTlsGateway(holder, options);
  ASSERT_NE(gateway, nullptr);
  auto client = CreateHttpClient("hostile", gateway->BaseUrl());
  client->SetRequestTimeout(5000);
  // The handshake fails before any HTTP is exchanged, so the client has no status to report, and
  // the gateway counts no request.
  EXPECT_EQ(client->Get("/x")->GetCode(), HTTP_CLIENT_NO_RESPONSE);
  EXPECT_EQ(gateway->RequestCount(), 0u);
}

void Tls11ListenerRefusedByEngine() {
  AllowOldTlsByDefault();
  std::unique_ptr<ApiGateway> holder;
  GatewayOptions options;
  options.tls11_only = true;
  ApiGateway* gateway = StartTlsGateway(holder, options);
  ASSERT_NE(gateway, nullptr);
  libevent_http::HttpClientManager engine("hostile-engine", "TAG");
  libevent_http::testing::Completions done;
  engine.AddRequest("TRACE", gateway->BaseUrl() + "/x", {}, "{}", done.Callback(), 0, 500, 1500);
  ASSERT_TRUE(done.WaitFor(1, 10s));
  // Any code but success will do, since the case is about the refusal and not about how it is
  // named.
  EXPECT_NE(done.Get()[0].code, libevent_http::kHttpOk);
  EXPECT_EQ(gateway->RequestCount(), 0u);
}

void WrongNameOnAddressRefusedByEngine() {
  std::unique_ptr<ApiGateway> holder;
  GatewayOptions options;
  // The certificate is made out to another name while the URL holds an IP address, so the engine
  // has to check addresses against the certificate and not only host names. Old protocols play no
  // part, so the OpenSSL settings stay as they are.
  options.cert = qv::test_support::CertKind::kWrongName;
  ApiGateway* gateway = StartTlsGateway(holder, options);
  ASSERT_NE(gateway, nullptr);
  libevent_http::HttpClientManager engine("hostile-engine", "TAG");
  libevent_http::testing::Completions done;
  engine.AddRequest("TRACE", gateway->BaseUrl("127.0.0.1") + "/x", {}, "{}", done.Callback(), 0, 500,
                    1500);
  ASSERT_TRUE(done.WaitFor(1, 10s));
  EXPECT_NE(done.Get()[0].code, libevent_http::kHttpOk);
  EXPECT_EQ(gateway->RequestCount(), 0u);
}

// ------------------------------------------------------------ the table

struct HostileCase {
  const char* name;
  // A plain function returning void, which the ASSERT macros need. A failed ASSERT leaves just
  // this function, and that ends the case because the test body does nothing after the call.
  void (*run)();
};

// gtest finds this overload by argument lookup and prints the row's name; without it, failures
// would show the raw bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostilePeerTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePeerTest, HoldsItsGround) { GetParam().run(); }

// A case runs only if it has a row here. The name becomes part of the gtest name, so it must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostilePeerTest,
    ::testing::Values(HostileCase{"discovery_reply_nested_1100_deep", DiscoveryReplyNestedDeep},
                      HostileCase{"caller_json_nested_1100_deep", CallerJsonNestedDeep},
                      HostileCase{"non_200_discovery_body_of_8_mib", HugeNon200DiscoveryBody},
                      HostileCase{"sig_and_auth_with_url_characters", SecretsWithUrlCharacters},
                      HostileCase{"app_id_with_url_characters", AppIdWithUrlCharacters},
                      HostileCase{"srcip_with_line_breaks", SrcIpWithLineBreaks},
                      HostileCase{"tcp_ip_with_line_breaks", TcpIpWithLineBreaks},
                      HostileCase{"trace_id_with_line_breaks_in_frame", TraceIdWithLineBreaksInFrame},
                      HostileCase{"status_lines_out_of_range", StatusLinesOutOfRange},
                      HostileCase{"authorization_with_line_break_sync", HeaderWithLineBreakInSyncClient},
                      HostileCase{"authorization_with_line_break_engine", HeaderWithLineBreakInEngine},
                      HostileCase{"authorization_with_line_break_discovery",
                                  AuthorizationWithLineBreakInDiscovery},
                      HostileCase{"heartbeat_interval_of_1_ms", HeartbeatIntervalOfOneMs},
                      HostileCase{"tls11_only_listener_sync_client", Tls11ListenerRefusedBySyncClient},
                      HostileCase{"tls11_only_listener_engine", Tls11ListenerRefusedByEngine},
                      HostileCase{"wrong_name_certificate_on_address_engine", WrongNameOnAddressRefusedByEngine}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
