// Login and logout end to end against the loopback access server and gateway.
#include "network_manager_fixture.h"

#include "LoginResp.pb.h"
#include "common/mask.h"
#include "qv/test_support/log_capture.h"
#include "transport_codes.h"

using namespace nm_test;
using namespace qv_transport_sdk;
using qv::test_support::AccessServer;
using qv::test_support::ReceivedFrame;

namespace {

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::Get().Clear();
    peers.Configure(client.nm());
  }
  // The next discovery is answered with `body`; what was recorded is cleared.
  void AnswerDiscoveryWith(const std::string& body) {
    Recorder::Get().Clear();
    qv::test_support::Reply reply;
    reply.body = body;
    peers.gateway.SetReply(reply);
  }
  Peers peers;
  Client client;
};

// The result points into the vector passed in, so it is valid only as long as that vector. Callers
// keep the frames in a local variable or use the pointer within the same expression.
const ReceivedFrame* FindLogin(const std::vector<ReceivedFrame>& frames) {
  for (const auto& f : frames) {
    if (f.has_login) return &f;
  }
  return nullptr;
}

// Step 2 is reported just before the login request is queued: a server that
// dies there leaves the request no connection to go out on.
AccessServer* g_dying_server = nullptr;
NetworkManager* g_dying_nm = nullptr;
void ServerDiesAtStep2(int step, const char* json, void* userdata) {
  OnStep(step, json, userdata);
  if (step != 2 || g_dying_server == nullptr) return;
  g_dying_server->Stop();
  Recorder::Get().WaitFor([] { return !g_dying_nm->IsConnected(); }, 5s);
}

// The one result of a first login that failed, and its events up to the
// failure: event 1, then event 3 with `desc`; returns the events.
std::vector<Event> ExpectFirstLoginFailed(Client& client, int code, const std::string& result_desc,
                                          const std::string& event_desc, void* userdata) {
  const auto results = Recorder::Get().Results();
  EXPECT_EQ(results.size(), 1u);
  if (results.empty()) return {};
  EXPECT_EQ(results[0].code, code);
  EXPECT_EQ(results[0].desc, result_desc);
  EXPECT_EQ(results[0].serial, client.login_serial());
  EXPECT_EQ(results[0].userdata, userdata);
  const auto events = Recorder::Get().Events();
  EXPECT_GE(events.size(), 2u);
  if (events.size() < 2) return events;
  EXPECT_EQ(events[0].event, NETWORK_LOGIN_START);
  EXPECT_EQ(events[1].event, NETWORK_LOGIN_FAILED);
  EXPECT_EQ(events[1].json["status"].asString(), "login fail");
  EXPECT_EQ(events[1].json["desc"].asString(), event_desc);
  EXPECT_EQ(client.status(), LOGIN_STATUS_FAILED);
  return events;
}

}  // namespace

// Follows one successful login through each place where it leaves a trace: the frame at the
// server, the request at the gateway, the observer events, the steps and the snapshot.
TEST_F(LoginTest, RequestCarriesEveryFieldAndCallbacksRunOnReceiveThread) {
  // Device info and network type are set before the login because they travel in the login
  // request, where they are compared below.
  client.nm().SetUserDeviceInfo("2.0.1", 7, "sub-a", "IMEI9", "DEV7");
  client.nm().SetNetworkType(6);
  auth::LoginRespInner body;
  body.set_token("TOKEN-1");
  peers.server.SetLoginReply(200, body);
  int marker = 0;
  ASSERT_EQ(client.Login("TRACE-A", &marker), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  const Result r = Recorder::Get().Results()[0];
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.serial, client.login_serial());
  // The address of a local serves as userdata, so a match proves that the very pointer passed to
  // Login came back.
  EXPECT_EQ(r.userdata, &marker);
  EXPECT_EQ(r.thread, client.RecvThreadId());
  EXPECT_EQ(client.status(), LOGIN_STATUS_SUCCESS);

  const auto frames = peers.server.Frames();
  const ReceivedFrame* f = FindLogin(frames);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->msg_type, 10u);
  EXPECT_EQ(f->sub_type, 1u);
  EXPECT_EQ(f->serial, client.login_serial());
  EXPECT_EQ(f->trace_id, "TRACE-A");
  // With no token yet, both the auth type and the login mode are 1. BuildLoginRequest turns both
  // to 2 once a token is set.
  EXPECT_EQ(f->login.authtype(), 1u);
  EXPECT_EQ(f->login.loginmode(), 1u);
  EXPECT_EQ(f->login.appkey(), "app1");
  EXPECT_EQ(f->login.sig(), "SIG");
  EXPECT_EQ(f->login.field4(), 0);
  EXPECT_EQ(f->login.username(), "User One");
  EXPECT_EQ(f->login.sdkversion(), "2.0.1");
  EXPECT_EQ(f->login.networktype(), 6u);
  EXPECT_EQ(f->login.imei(), "IMEI9");
  EXPECT_EQ(f->login.devicetype(), 7u);
  EXPECT_EQ(f->login.subdevice(), "sub-a");
  // The time varies from run to run, so only its length is checked: 14 characters, as in
  // 20240105070809.
  EXPECT_EQ(f->login.timestamp().size(), 14u);
  EXPECT_EQ(f->login.token(), "");
  EXPECT_EQ(f->login.acctype(), "nmtest");
  EXPECT_EQ(f->login.uid(), "user1");
  EXPECT_EQ(f->login.deviceid(), "DEV7");

  // Discovery request as the gateway saw it.
  const auto requests = peers.gateway.Requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v2/lumora/appid/app1/ap/access/get?sig=SIG");
  EXPECT_EQ(requests[0].Header("Authorization").value_or(""), "AUTH");
  EXPECT_EQ(requests[0].Header("X-TraceId").value_or(""), "TRACE-A");
  EXPECT_EQ(requests[0].body, R"({"accType":"nmtest","uId":"user1"})");

  // Events 1 then 2, each with all five keys; steps 0..3 in order.
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_SUCCESS, 5s));
  const auto events = Recorder::Get().Events();
  // This has to be fatal, because both elements are indexed below.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, NETWORK_LOGIN_START);
  EXPECT_EQ(events[0].json["desc"].asString(), "Login Function");
  EXPECT_EQ(events[0].json["extra"].asString(), "traceid:TRACE-A");
  EXPECT_EQ(events[0].json["sessionId"].asString(), "");
  EXPECT_EQ(events[0].json["status"].asString(), "logging");
  EXPECT_EQ(events[1].json["status"].asString(), "login success");
  EXPECT_EQ(events[1].json["srcip"].asString(), "10.1.2.3");
  // The observer is the caller's own code: it gets the real session token.
  EXPECT_EQ(events[1].json["sessionId"].asString(), "TOKEN-1");
  for (const auto& e : events) EXPECT_EQ(e.thread, client.RecvThreadId());
  std::vector<int> steps;
  for (const auto& s : Recorder::Get().Steps()) {
    steps.push_back(s.step);
    EXPECT_EQ(s.userdata, &marker);
  }
  ASSERT_EQ(steps, (std::vector<int>{0, 1, 2, 3}));
  // Each step on the thread that reaches it: the caller's inside Login, the
  // HTTP engine's, the send thread, the receive thread.
  const auto step_threads = Recorder::Get().Steps();
  EXPECT_EQ(step_threads[0].thread, std::this_thread::get_id());
  // The HTTP engine's thread id cannot be asked for, so step 1 is pinned down by exclusion: not
  // the test's thread, not the send thread, not the receive thread.
  EXPECT_NE(step_threads[1].thread, std::this_thread::get_id());
  EXPECT_NE(step_threads[1].thread, client.SendThreadId());
  EXPECT_NE(step_threads[1].thread, client.RecvThreadId());
  EXPECT_EQ(step_threads[2].thread, client.SendThreadId());
  EXPECT_EQ(step_threads[3].thread, client.RecvThreadId());
  const auto snap = client.nm().GetSnapshot();
  EXPECT_EQ(snap.token, "TOKEN-1");
  // After a successful login the heartbeat timer is running and no reconnect is pending.
  EXPECT_TRUE(snap.heartbeat_timer);
  EXPECT_FALSE(snap.reconnect_timer);
  EXPECT_FALSE(snap.has_http_engine);  // released until the next discovery
}

// Reply codes of the login reply and what they do to the caller's login.
TEST_F(LoginTest, ReplyCodes) {
  // The wanted code is compared only where a callback is expected; in the kick-off row it plays no
  // part.
  struct Case {
    uint32_t server_code;
    int want_code;
    LoginStatus want_status;
    int want_event;
    bool callback;
  };
  // 200, 0 and 101009 all count as success and reach the caller as 0. A refusal such as 403 is
  // passed on unchanged. 100019 ends in status "no" with an event but without a login callback.
  const Case cases[] = {
      {200, 0, LOGIN_STATUS_SUCCESS, NETWORK_LOGIN_SUCCESS, true},
      {0, 0, LOGIN_STATUS_SUCCESS, NETWORK_LOGIN_SUCCESS, true},
      {101009, 0, LOGIN_STATUS_SUCCESS, NETWORK_LOGIN_SUCCESS, true},
      {403, 403, LOGIN_STATUS_FAILED, NETWORK_LOGIN_FAILED, true},
      {100019, 0, LOGIN_STATUS_NO, NETWORK_LOGIN_KICKED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_code);
    // One client runs all rows, so the previous row's entries must go, or the waits below would be
    // met by old results.
    Recorder::Get().Clear();
    auth::LoginRespInner body;
    body.set_token("T");
    peers.server.SetLoginReply(c.server_code, body);
    ASSERT_EQ(client.Login(), TRANSPORT_OK);
    ASSERT_TRUE(Recorder::Get().WaitForEvent(c.want_event, 10s));
    if (c.callback) {
      ASSERT_TRUE(Recorder::Get().WaitForResults(1, 5s));
      EXPECT_EQ(Recorder::Get().Results()[0].code, c.want_code);
    }
    EXPECT_TRUE(client.WaitStatus(c.want_status, 5s));
    if (c.server_code == 100019) {
      const auto events = Recorder::Get().Events();
      EXPECT_EQ(events.back().json["desc"].asString(), "onRecvKickOffNotify");
      // No login callback follows a kick-off.
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(Recorder::Get().Results().empty());
    }
    // Back to a state that accepts a new login. The status turns 0 before
    // the logout callback runs: wait for the callback itself, or it would
    // land in the next case's results.
    if (client.status() == LOGIN_STATUS_SUCCESS) {
      peers.server.SetLogoutCode(200);
      // The login's own result is already in the list, so the logout is awaited as one more than
      // that: with one entry now, the wait is for two.
      const size_t before = Recorder::Get().Results().size();
      ASSERT_EQ(client.Logout(), TRANSPORT_OK);
      ASSERT_TRUE(Recorder::Get().WaitForResults(before + 1, 10s));
      EXPECT_TRUE(Recorder::Get().Results().back().logout);
      ASSERT_TRUE(client.WaitStatus(LOGIN_STATUS_NO, 5s));
    }
  }
}

// The server is told to stay silent, so that the handmade frame is the only answer the request
// gets. That frame carries code 0, which alone would mean success, so the failure must come from
// the body.
TEST_F(LoginTest, UndecodableAcceptedReplyFailsWithDecodeCode) {
  qv::test_support::FaultPlan silent;
  silent.never_reply = true;
  peers.server.QueueConnectionFaults(silent);
  ASSERT_EQ(client.Login(), TRANSPORT_OK);
  ASSERT_TRUE(peers.server.WaitForFrames(
      [](const std::vector<ReceivedFrame>& f) { return FindLogin(f) != nullptr; }, 10s));
  // The reply must carry the serial of the pending request, otherwise it would be dropped as
  // unsolicited. The temporary vector lives until the end of this statement, long enough to copy
  // the number out.
  const uint32_t serial = FindLogin(peers.server.Frames())->serial;
  // A length prefix that promises more than follows.
  peers.server.SendRaw(peers.server.LatestConnection(),
                       AccessServer::MakeFrame(10, serial, 1, std::string("\x05\x1a\x01", 3), 0));
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  const Result r = Recorder::Get().Results()[0];
  EXPECT_EQ(r.code, TRANSPORT_ERR_DECODE);
  // The description still shows the server's own code, 0, while the callback's code names the
  // decoding failure.
  EXPECT_NE(r.desc.find(", err reason: 0"), std::string::npos) << r.desc;
  EXPECT_TRUE(client.WaitStatus(LOGIN_STATUS_FAILED, 2s));
}

// Once a login has been answered its serial no longer belongs to a pending request, so a late
// refusal under it must be ignored just like one under an unknown serial.
TEST_F(LoginTest, UnsolicitedLoginReplyChangesNothing) {
  ASSERT_EQ(client.Login(), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  ASSERT_EQ(client.status(), LOGIN_STATUS_SUCCESS);
  // Emptied after the login has finished, so that whatever the two refusals might cause would
  // stand alone in the lists.
  Recorder::Get().Clear();
  // A refusal carrying the old serial number, and one with a serial never used.
  const uint64_t conn = peers.server.LatestConnection();
  peers.server.SendRaw(conn, AccessServer::MakeFrame(10, client.login_serial(), 1, "", 403));
  peers.server.SendRaw(conn, AccessServer::MakeFrame(10, 77777, 1, "", 403));
  // Nothing is expected to happen, so there is no condition to wait for; the pause gives both
  // frames time to arrive and be handled.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(client.status(), LOGIN_STATUS_SUCCESS);
  EXPECT_TRUE(Recorder::Get().Events().empty());
  EXPECT_TRUE(Recorder::Get().Results().empty());
}

// The connection is made and the request is sent, but no answer comes. The request's own time-out
// must then end the login with a callback, a failed event and the failed status.
TEST_F(LoginTest, NoReplyTimesOutTheFirstLogin) {
  qv::test_support::FaultPlan silent;
  silent.never_reply = true;
  peers.server.QueueConnectionFaults(silent);
  ASSERT_EQ(client.Login(), TRANSPORT_OK);
  // The limit is generous because the time-out that ends the login has to run its full length
  // first.
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 20s));
  EXPECT_EQ(Recorder::Get().Results()[0].code, TRANSPORT_ERR_TIMEOUT);
  EXPECT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_FAILED, 2s));
  EXPECT_EQ(client.status(), LOGIN_STATUS_FAILED);
}

TEST_F(LoginTest, DiscoveryFailuresReportTheirCodes) {
  struct Case {
    std::string body;
    int code;
  };
  const Case cases[] = {
      {"not json", TRANSPORT_ERR_JSON},
      {R"({"statusCode":401,"statusMsg":"bad"})", 401},
      {R"({"statusCode":200,"data":{"connectors":[]}})", TRANSPORT_ERR_SERVER_NODES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    AnswerDiscoveryWith(c.body);
    ASSERT_EQ(client.Login(), TRANSPORT_OK);
    ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
    EXPECT_EQ(Recorder::Get().Results()[0].code, c.code);
    // The description is the reply body itself.
    EXPECT_EQ(Recorder::Get().Results()[0].desc, c.body);
    EXPECT_TRUE(client.WaitStatus(LOGIN_STATUS_FAILED, 2s));
  }
}

// A gateway that refuses discovery ends the first login with the reply's own
// "statusCode", also where that number equals one of the TCP transport's
// error values: their mapping belongs to the transport's errors alone.
TEST_F(LoginTest, RefusedDiscoveryReportsTheStatusCodeUnchanged) {
  for (int status : {1, 2, 16, 32, 64, 128, 401, -174014}) {
    SCOPED_TRACE(status);
    const std::string body =
        R"({"statusCode":)" + std::to_string(status) + R"(,"statusMsg":"refused"})";
    AnswerDiscoveryWith(body);
    int marker = 0;
    ASSERT_EQ(client.Login("TRACE-R", &marker), TRANSPORT_OK);
    ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
    ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_FAILED, 5s));
    const auto events = ExpectFirstLoginFailed(client, status, body, body, &marker);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].json["extra"].asString(), "");
  }
}

// The TCP transport's error values, as the transport hands them to a first
// login: mapped to the library's codes, and never reported as success.
TEST_F(LoginTest, TransportErrorValuesOfAFirstLoginAreMapped) {
  struct Case {
    int value;
    bool close;  // onClose, else onError
    int code;
  };
  const Case cases[] = {
      {16, true, TRANSPORT_ERR_CONNECT},
      {16, false, TRANSPORT_ERR_CONNECT},
      {64, false, TRANSPORT_ERR_CONNECT_TIMEOUT},
      {128, true, TRANSPORT_ERR_CONNECT},  // "connected" is no failure code
      {17, false, 17},
  };
  qv::test_support::Reply never;
  never.mode = qv::test_support::Reply::Mode::kNever;
  peers.gateway.SetReply(never);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Recorder::Get().Clear();
    ASSERT_EQ(client.Login(), TRANSPORT_OK);
    ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_START, 5s));
    std::string desc = "connect report";
    if (c.close) {
      client.nm().onClose(c.value);
    } else {
      client.nm().onError(c.value, desc);
    }
    ASSERT_TRUE(Recorder::Get().WaitForResults(1, 5s));
    EXPECT_EQ(Recorder::Get().Results()[0].code, c.code);
    EXPECT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_FAILED, 5s));
    EXPECT_EQ(client.status(), LOGIN_STATUS_FAILED);
  }
}

// The connection stands when the login's step 2 is reached, and is gone when
// the request is to be queued: the first login fails with the queueing code.
TEST_F(LoginTest, LoginRequestThatCannotBeQueuedFailsTheFirstLogin) {
  g_dying_server = &peers.server;
  g_dying_nm = &client.nm();
  client.nm().RegisterFuncExeStepCallback(ServerDiesAtStep2);
  const uint16_t port = peers.server.port();
  int marker = 0;
  ASSERT_EQ(client.Login("TRACE-Q", &marker), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_FAILED, 5s));
  g_dying_server = nullptr;
  const auto events = ExpectFirstLoginFailed(client, TRANSPORT_ERR_NOT_CONNECTED,
                                             "SendLoginReq Failed",
                                             "SendLoginReq Failed error:-174008", &marker);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1].json["extra"].asString(), "connector 127.0.0.1:" + std::to_string(port));
  for (const auto& e : events) EXPECT_NE(e.event, NETWORK_LOGIN_SUCCESS);
}

// A refused discovery leaves the servers and the source address of the last
// usable reply; a reply refused only for its connectors has already given its
// source address.
TEST_F(LoginTest, RefusedDiscoveryKeepsTheCachedServers) {
  ASSERT_EQ(client.Login(), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  ASSERT_EQ(client.status(), LOGIN_STATUS_SUCCESS);
  ASSERT_EQ(client.Logout(), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(2, 10s));
  auto servers = [&] {
    std::vector<std::string> out;
    for (const auto& s : client.nm().GetSnapshot().servers) {
      out.push_back(s.ip + ":" + std::to_string(s.port));
    }
    return out;
  };
  const std::vector<std::string> cached{"127.0.0.1:" + std::to_string(peers.server.port())};
  ASSERT_EQ(servers(), cached);
  struct Case {
    const char* body;
    const char* srcip;  // what the observer sees afterwards
  };
  const Case cases[] = {
      {R"({"statusCode":503,"statusMsg":"busy","data":{"srcip":"6.6.6.6","connectors":[{"tcpIp":"10.9.9.9","tcpPort":1}]}})",
       "10.1.2.3"},
      {R"({"statusCode":200,"data":{"srcip":"7.7.7.7","connectors":[]}})", "7.7.7.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    AnswerDiscoveryWith(c.body);
    ASSERT_EQ(client.Login(), TRANSPORT_OK);
    ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_FAILED, 10s));
    EXPECT_EQ(Recorder::Get().Events().back().json["srcip"].asString(), c.srcip);
    EXPECT_EQ(client.nm().GetSnapshot().src_ip, c.srcip);
    EXPECT_EQ(servers(), cached);
  }
}

// Message types 10 and 11 with a sub type the library does not know are
// logged and change nothing, also when one carries the login's serial number.
TEST_F(LoginTest, UnknownSubTypesOfTheLibrarysOwnMessagesChangeNothing) {
  qv::test_support::LogCapture capture(client.logger(), "info");
  qv::test_support::FaultPlan silent;
  silent.never_reply = true;
  peers.server.QueueConnectionFaults(silent);
  ASSERT_EQ(client.Login(), TRANSPORT_OK);
  ASSERT_TRUE(peers.server.WaitForFrames(
      [](const std::vector<ReceivedFrame>& f) { return FindLogin(f) != nullptr; }, 10s));
  const uint64_t conn = peers.server.LatestConnection();
  peers.server.SendRaw(conn, AccessServer::MakeFrame(10, client.login_serial(), 3, "", 403));
  peers.server.SendRaw(conn, AccessServer::MakeFrame(11, 0, 2, "", 0));
  ASSERT_TRUE(Recorder::Get().WaitFor(
      [&] {
        return capture.Contains("onRecvTransportSDKMsg error: not found msg_type:10-3") &&
               capture.Contains("onRecvTransportSDKMsg error: not found msg_type:11-2");
      },
      5s))
      << capture.Text();
  // Anything they set off would be queued behind them by now.
  client.RecvThreadId();
  EXPECT_EQ(client.status(), LOGIN_STATUS_LOGINING);
  EXPECT_EQ(Recorder::Get().EventCodes(), (std::vector<int>{NETWORK_LOGIN_START}));
  EXPECT_TRUE(Recorder::Get().Results().empty());
}

TEST_F(LoginTest, LogoutReplyEndsInStatusZeroWithItsOwnCallback) {
  ASSERT_EQ(client.Login(), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  int logout_marker = 0;
  ASSERT_EQ(client.Logout(&logout_marker), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(2, 5s));
  // Index 0 holds the login's result, so the logout's is at index 1.
  const Result r = Recorder::Get().Results()[1];
  EXPECT_TRUE(r.logout);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.desc, "logout ok");
  EXPECT_EQ(r.userdata, &logout_marker);
  // Can be read without waiting, because the status changes before the logout callback runs.
  EXPECT_EQ(client.status(), LOGIN_STATUS_NO);
  const auto snap = client.nm().GetSnapshot();
  // Logout must leave nothing running: a surviving timer could act on a session that no longer
  // exists.
  EXPECT_FALSE(snap.heartbeat_timer || snap.reconnect_timer || snap.discovery_timer);
  EXPECT_FALSE(snap.has_http_engine);
}

// The logout callback hears of a logout once: a logout reply that matches no
// logout in progress is dropped.
TEST_F(LoginTest, LogoutReplyMatchingNoLogoutIsDropped) {
  qv::test_support::LogCapture capture(client.logger(), "info");
  ASSERT_EQ(client.Login(), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  const uint64_t conn = peers.server.LatestConnection();
  qv::test_support::FaultPlan silent;
  silent.never_reply = true;
  ASSERT_TRUE(peers.server.SetFaults(conn, silent));
  uint32_t serial = client.core().GetNextSerialNumber();
  ASSERT_EQ(client.nm().Logout(&serial, "LOGOUT-T", OnLogout, nullptr), TRANSPORT_OK);
  ASSERT_TRUE(peers.server.WaitForFrames(
      [](const std::vector<ReceivedFrame>& frames) {
        for (const auto& f : frames) {
          if (f.msg_type == 10 && f.sub_type == 2) return true;
        }
        return false;
      },
      5s));
  peers.server.SendRaw(conn, AccessServer::MakeFrame(10, 0, 2, "", 200));
  ASSERT_TRUE(Recorder::Get().WaitFor(
      [&] { return capture.Contains("logout reply serialNumber:0 matches no pending logout"); }, 5s));
  client.RecvThreadId();  // anything the push set off has run by now
  EXPECT_EQ(client.status(), LOGIN_STATUS_LOGOUTING);
  EXPECT_EQ(Recorder::Get().Results().size(), 1u);
  peers.server.SendRaw(conn, AccessServer::MakeFrame(10, serial, 2, "", 200));
  ASSERT_TRUE(Recorder::Get().WaitForResults(2, 5s));
  EXPECT_EQ(Recorder::Get().Results()[1].serial, serial);
  EXPECT_EQ(Recorder::Get().Results()[1].desc, "logout ok");
  EXPECT_TRUE(client.WaitStatus(LOGIN_STATUS_NO, 5s));
  client.RecvThreadId();
  EXPECT_EQ(Recorder::Get().Results().size(), 2u);
}

TEST_F(LoginTest, LogoutWithoutReplyEndsAfterTheRequestTimeOut) {
  ASSERT_EQ(client.Login(), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  qv::test_support::FaultPlan silent;
  silent.never_reply = true;
  // The login needs its reply, so the server is silenced only afterwards, and on the connection
  // already in use.
  ASSERT_TRUE(peers.server.SetFaults(peers.server.LatestConnection(), silent));
  ASSERT_EQ(client.Logout(), TRANSPORT_OK);
  // With no reply to come, the intermediate status can be seen reliably here.
  EXPECT_EQ(client.status(), LOGIN_STATUS_LOGOUTING);
  ASSERT_TRUE(Recorder::Get().WaitForResults(2, 15s));
  const Result r = Recorder::Get().Results()[1];
  EXPECT_TRUE(r.logout);
  // The caller is told that the logout timed out, yet the client still ends up logged out, so a
  // new login is not blocked by a silent server.
  EXPECT_EQ(r.code, TRANSPORT_ERR_TIMEOUT);
  EXPECT_EQ(r.desc, "logout not 200 ok");
  EXPECT_EQ(client.status(), LOGIN_STATUS_NO);
}

TEST_F(LoginTest, SecondLoginDuringFirstIsRefusedAndAlreadyLoggedInCallsBack) {
  qv::test_support::Reply slow;
  // The delayed gateway reply holds the first login in discovery for half a second, so the second
  // call is sure to meet it unfinished.
  slow.delay = 500ms;
  peers.gateway.PushReply(slow);
  ASSERT_EQ(client.Login(), TRANSPORT_OK);
  // The refusal comes through the return value alone. Of the three calls, the first gives result
  // 0, this one none, and the third result 1.
  EXPECT_EQ(client.Login(), TRANSPORT_ERR_LOGINING);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  int second = 0;
  ASSERT_EQ(client.Login("T2", &second), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(2, 5s));
  const Result r = Recorder::Get().Results()[1];
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.desc, "Already Login Success");
  EXPECT_EQ(r.userdata, &second);
  EXPECT_EQ(r.thread, client.RecvThreadId());
  // The third call is answered at once without a new login: the event list still holds only the
  // first call's start and success.
  EXPECT_EQ(Recorder::Get().EventCodes(), (std::vector<int>{NETWORK_LOGIN_START,
                                                            NETWORK_LOGIN_SUCCESS}));
}

// A first login whose connection fails reports the mapped transport code.
TEST_F(LoginTest, ConnectionFailuresOfTheFirstLoginReportMappedCodes) {
  client.nm().SetRequestTCPConnectTimeout(800);
  struct Case {
    const char* name;
    bool refused;  // connects refused until the overall time-out, else closed after the request
    int code;
  };
  const Case cases[] = {
      {"overall time-out", true, TRANSPORT_ERR_CONNECT_TIMEOUT},
      {"end of stream", false, TRANSPORT_ERR_CONNECT},
  };
  // Lives outside the loop, so that the port goes on refusing for as long as the client may keep
  // trying it.
  qv::test_support::RefusingPort refusing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder::Get().Clear();
    if (c.refused) {
      peers.gateway.SetConnectors({{"127.0.0.1", refusing.port()}});
    } else {
      // The row before pointed the gateway at the refusing port, so the real server has to be put
      // back before this login asks for nodes.
      peers.gateway.SetConnectors({{"127.0.0.1", peers.server.port()}});
      qv::test_support::FaultPlan close_on_login;
      // The login request is the first frame on a connection, so the server takes it and closes
      // instead of answering.
      close_on_login.close_after_frames = 1;
      peers.server.QueueConnectionFaults(close_on_login);
    }
    int marker = 0;
    ASSERT_EQ(client.Login("TRACE-C", &marker), TRANSPORT_OK);
    ASSERT_TRUE(Recorder::Get().WaitForResults(1, 15s));
    const Result r = Recorder::Get().Results()[0];
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.userdata, &marker);
    EXPECT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_FAILED, 5s));
    EXPECT_TRUE(client.WaitStatus(LOGIN_STATUS_FAILED, 5s));
  }
}

// Replies and time-outs of an earlier login never act on the current one: the
// abandoned login's request times out while the next login waits for its own
// reply, and a reply with a serial number no login request carries is dropped.
TEST_F(LoginTest, StaleRepliesAndTimeOutsNeverEndTheCurrentLogin) {
  qv::test_support::FaultPlan silent;
  silent.never_reply = true;
  // Set as the default rather than queued for one connection, because two logins follow and
  // neither may get an answer.
  peers.server.SetDefaultFaults(silent);
  int first = 0;
  int second = 0;
  ASSERT_EQ(client.Login("TRACE-1", &first), TRANSPORT_OK);
  const uint32_t first_serial = client.login_serial();
  // Counts login frames over the whole test, so the second login is known to be sent when the
  // count reaches 2. The first frame is never removed.
  auto login_frames = [&] {
    size_t n = 0;
    for (const auto& f : peers.server.Frames()) n += f.has_login;
    return n;
  };
  // The first request must really have been sent, or there would be no pending time-out to disturb
  // the second login.
  ASSERT_TRUE(Recorder::Get().WaitFor([&] { return login_frames() >= 1; }, 10s));
  // Logging out abandons the first login; its callback hears of it.
  EXPECT_EQ(client.Logout(), TRANSPORT_ERR_NOT_LOGIN);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 5s));
  EXPECT_EQ(Recorder::Get().Results()[0].userdata, &first);
  EXPECT_EQ(Recorder::Get().Results()[0].serial, first_serial);

  ASSERT_EQ(client.Login("TRACE-2", &second), TRANSPORT_OK);
  const uint32_t second_serial = client.login_serial();
  ASSERT_TRUE(Recorder::Get().WaitFor([&] { return login_frames() >= 2; }, 10s));
  // Unsolicited replies: a refusal and a time-out under a foreign serial number.
  for (int code : {403, TRANSPORT_ERR_TIMEOUT}) {
    TransportResponse foreign{};
    // An offset of 1000 puts the serial well away from both logins' numbers, so it can match no
    // pending request.
    foreign.serialNumber = second_serial + 1000;
    foreign.code = code;
    foreign.msgType = 10;
    foreign.subType = 1;
    foreign.traceId = "X";
    foreign.desc = "";
    // Handed to the manager directly on the test's thread, without the network, so the status can
    // be checked straight after the loop.
    client.nm().onRecvTransportSDKMsg(&foreign);
  }
  EXPECT_EQ(client.status(), LOGIN_STATUS_LOGINING);

  // The first request times out first; only the second one's time-out ends
  // the second login, with its own serial number and userdata.
  ASSERT_TRUE(Recorder::Get().WaitForResults(2, 30s));
  const auto results = Recorder::Get().Results();
  // Exactly two: a third entry would mean that a stale time-out or a foreign reply had also
  // reached a callback.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].serial, second_serial);
  EXPECT_EQ(results[1].userdata, &second);
  EXPECT_EQ(results[1].code, TRANSPORT_ERR_TIMEOUT);
  EXPECT_EQ(client.status(), LOGIN_STATUS_FAILED);
}

// The observer's text is compact JSON with its five keys in ascending order;
// every status change is logged with the status name.
TEST_F(LoginTest, EventTextIsExactAndStatusChangesAreLogged) {
  // The capture has to exist before the login, since the first status change is logged while the
  // login starts.
  qv::test_support::LogCapture capture(client.logger(), "info");
  auth::LoginRespInner body;
  body.set_token("TOK");
  peers.server.SetLoginReply(200, body);
  ASSERT_EQ(client.Login("TRACE-E"), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_SUCCESS, 10s));
  EXPECT_TRUE(capture.Contains("[TAG]SetLoginStatus: LOGIN_STATUS_LOGINING"));
  EXPECT_TRUE(capture.Contains("[TAG]SetLoginStatus: LOGIN_STATUS_SUCCESS"));
  const auto events = Recorder::Get().Events();
  // The raw text is compared, not the parsed JSON, because parsing would hide a change in key
  // order or spacing.
  EXPECT_EQ(events.back().text,
            R"({"desc":"onRecvLoginResp traceid:TRACE-E, err reason: 0","extra":"","sessionId":"TOK","srcip":"10.1.2.3","status":"login success"})");
  // Log lines keep it masked.
  EXPECT_TRUE(capture.Contains(MaskSecret("TOK")));
  // Searches the whole log for the bare token, so no other text logged here may contain these
  // three letters. The trace id is chosen without them.
  EXPECT_FALSE(capture.Contains("TOK")) << capture.Text();
}

// A tag given while a discovery's engine is still held (a new login's) is
// the one that engine's lines carry from then on, on its loop thread too.
TEST_F(LoginTest, EngineLinesCarryATagGivenWhileItIsHeld) {
  qv::test_support::LogCapture capture(client.logger(), "info");
  qv::test_support::Reply never;
  never.mode = qv::test_support::Reply::Mode::kNever;
  peers.gateway.SetReply(never);
  client.nm().SetRequestHttpTimeout(1000, 1);
  ASSERT_EQ(client.Login("TRACE-T"), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitFor([&] { return peers.gateway.RequestCount() >= 1; }, 10s));
  ASSERT_TRUE(client.nm().GetSnapshot().has_http_engine);
  client.nm().SetTag("TAG-LATER");
  ASSERT_TRUE(capture.WaitFor("][evHttp] http_request_timeout", 10s)) << capture.Text();
  EXPECT_TRUE(capture.Contains("[TAG-LATER][TRACE-T][evHttp] http_request_timeout")) << capture.Text();
  EXPECT_FALSE(capture.Contains("[TAG][TRACE-T][evHttp] http_request_timeout")) << capture.Text();
}
