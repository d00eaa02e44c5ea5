// Lost connections, heartbeats and the reconnect budget, against the loopback
// access server and gateway.
#include "network_manager_fixture.h"

#include <future>
#include <set>

#include "LoginResp.pb.h"
#include "transport_codes.h"

using namespace nm_test;
using namespace qv_transport_sdk;

namespace {

// Each test logs a client in against loopback peers, breaks the session in one way (server
// stopped, heartbeats muted, socket closed, kick-off, injected heartbeat error) and checks how the
// manager recovers or gives up. SetUp clears the shared recorder and points the client at the
// peers; LoginWith then installs the login reply, whose fields tune heartbeats and budget. Tests
// wait on recorded events first and read status and timer flags from a snapshot afterwards. The
// login itself records two events, so those of the outage start at index 2. The peers are declared
// before the client, so the client is destroyed first, while they still exist.
class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::Get().Clear();
    peers.Configure(client.nm());
  }
  // Expects a recorder without results: WaitForResults(1) would be met at once by an earlier
  // login's result, so a test that logs in twice has to clear the recorder in between.
  void LoginWith(const auth::LoginRespInner& body) {
    peers.server.SetLoginReply(200, body);
    ASSERT_EQ(client.Login(), TRANSPORT_OK);
    ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
    ASSERT_EQ(Recorder::Get().Results()[0].code, 0);
    ASSERT_EQ(client.status(), LOGIN_STATUS_SUCCESS);
  }
  // Returns only the immediate code of the send. Module 20 is the one the in-flight test registers
  // a handler for, so the later outcome of this message is seen there.
  int Send() {
    uint32_t serial = 0;
    const std::string data = "ping";
    return client.core().SerializeSendMsg(&serial, "T", 20, 2, data.data(), data.size(), nullptr,
                                          true, 0, nullptr, false, nullptr, nullptr);
  }
  // Adds each comparison as 0 or 1: for the codes 1, 2, 9 and ev 9 the sum is 0 + 0 + 1 = 1. The
  // count runs from the last Clear of the recorder.
  size_t CountEvent(int ev) {
    size_t n = 0;
    for (int c : Recorder::Get().EventCodes()) n += c == ev;
    return n;
  }
  Peers peers;
  Client client;
};

}  // namespace

TEST_F(ReconnectTest, ServerKilledWhileLoggedInThenBack) {
  client.nm().SetRequestTCPConnectTimeout(1000);
  auth::LoginRespInner body;
  body.set_token("TOK");
  LoginWith(body);
  peers.server.Stop();
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGINING, 15s));
  const auto codes = Recorder::Get().EventCodes();
  ASSERT_GE(codes.size(), 4u);
  EXPECT_EQ(codes[2], NETWORK_CONNECT_LOST);
  EXPECT_EQ(codes[3], NETWORK_LOGINING);
  EXPECT_EQ(client.status(), LOGIN_STATUS_RELOGINING);
  // The budget timer starts on the send thread after event 4 is posted to the
  // receive thread: the observer may hear of the re-login before it runs.
  EXPECT_TRUE(Recorder::Get().WaitFor([&] { return client.nm().GetSnapshot().reconnect_timer; }, 5s));
  // Requests during the outage fail with their codes.
  const int r = Send();
  EXPECT_TRUE(r == TRANSPORT_ERR_NOT_CONNECTED || r == TRANSPORT_ERR_NOT_LOGIN) << r;

  // The server comes back (on a new port, which discovery hands out once the
  // cached address has failed).
  qv::test_support::AccessServer back;
  back.SetLoginReply(200, body);
  ASSERT_TRUE(back.Start(0));
  peers.gateway.SetConnectors({{"127.0.0.1", back.port()}});
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_RELOGIN_SUCCESS, 30s));
  EXPECT_EQ(client.status(), LOGIN_STATUS_SUCCESS);
  // The re-login sent the cached token back, with mode 2.
  bool relogin_seen = false;
  for (const auto& f : back.Frames()) {
    if (f.has_login && f.login.token() == "TOK") {
      relogin_seen = true;
      EXPECT_EQ(f.login.authtype(), 2u);
      EXPECT_EQ(f.login.loginmode(), 2u);
    }
  }
  EXPECT_TRUE(relogin_seen);
  const auto snap = client.nm().GetSnapshot();
  EXPECT_FALSE(snap.reconnect_timer);
  EXPECT_TRUE(snap.heartbeat_timer);
  EXPECT_EQ(Send(), TRANSPORT_OK);
  // Re-login never calls the login callback again.
  EXPECT_EQ(Recorder::Get().Results().size(), 1u);
}

TEST_F(ReconnectTest, RequestInFlightWhenServerDiesIsNotReportedAsSuccess) {
  // Static, because a lambda passed as a plain function pointer cannot capture locals; the mutex
  // covers a handler that runs on another thread.
  static std::mutex mu;
  static std::vector<int> codes;
  auto route = [](TransportResponse* r) -> int {
    std::lock_guard<std::mutex> g(mu);
    codes.push_back(r->code);
    return 0;
  };
  client.core().RegisterRouteMessageModule(20, route);
  auth::LoginRespInner body;
  LoginWith(body);
  // Silencing the connection before the send rules out a real reply with code 0 ahead of the stop.
  // Send still returns TRANSPORT_OK, so the failure has to arrive through the route handler.
  qv::test_support::FaultPlan silent;
  silent.never_reply = true;
  ASSERT_TRUE(peers.server.SetFaults(peers.server.LatestConnection(), silent));
  ASSERT_EQ(Send(), TRANSPORT_OK);
  peers.server.Stop();
  ASSERT_TRUE(Recorder::Get().WaitFor(
      [] {
        std::lock_guard<std::mutex> g(mu);
        return !codes.empty();
      },
      15s));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_NE(codes[0], 0);
}

TEST_F(ReconnectTest, HalfOpenConnectionIsDetectedWithinTheLimit) {
  auth::LoginRespInner body;
  body.set_hbrangeintervalms(300);
  body.set_hbrangetimeoutms(1500);
  LoginWith(body);
  const auto snap = client.nm().GetSnapshot();
  EXPECT_EQ(snap.heartbeat_interval_ms, 300);
  EXPECT_EQ(snap.heartbeat_noresp_max_ms, 1500);
  // Let a few heartbeats be answered first.
  ASSERT_TRUE(peers.server.WaitForFrames(
      [](const std::vector<qv::test_support::ReceivedFrame>& f) {
        size_t n = 0;
        for (const auto& x : f) n += x.kind == qv::test_support::ReceivedFrame::Kind::kHeartbeat;
        return n >= 3;
      },
      10s));
  qv::test_support::FaultPlan mute;
  mute.echo_heartbeats = false;
  // The clock starts before the echo is switched off, so the measured time can only overstate the
  // detection time, never hide part of it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(peers.server.SetFaults(peers.server.LatestConnection(), mute));
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_CONNECT_LOST, 10s));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto events = Recorder::Get().Events();
  // The description tells a heartbeat timeout from a loss noticed in some other way; the socket
  // itself stays open here.
  EXPECT_EQ(events[2].json["desc"].asString(), "onRecvHeartBeatTimeOutNotify");
  // Limit, plus the heartbeat interval and one scan period of 200 ms, plus
  // slack for loaded machines.
  EXPECT_LT(elapsed, 1500ms + 300ms + 200ms + 1500ms);
}

TEST_F(ReconnectTest, BudgetExpiryWhileDiscoveryIsPendingReportsTheErrorList) {
  // 600 ms fits well inside the 3000 ms budget: the connect run on the cached address fails first,
  // discovery follows, and the silent gateway keeps it pending when the budget ends.
  client.nm().SetRequestTCPConnectTimeout(600);
  client.nm().SetReconnectTimeout(3000, SETTING_SOURCE_LOCAL_CONFIG);
  auth::LoginRespInner body;
  body.set_reconnmaxrangetimems(100000);  // lower source: ignored
  LoginWith(body);
  EXPECT_EQ(client.nm().GetSnapshot().reconnect_time_ms, 3000);
  qv::test_support::Reply never;
  never.mode = qv::test_support::Reply::Mode::kNever;
  peers.gateway.SetReply(never);
  peers.server.Stop();
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_RELOGIN_TIMEOUT, 20s));
  const auto events = Recorder::Get().Events();
  const Event& e = events.back();
  EXPECT_EQ(e.json["status"].asString(), "relogin time run out");
  Json::Value list;
  std::string err;
  // The description is itself JSON text inside the event's JSON, so it needs a second parse.
  ASSERT_TRUE(qv_framework::StringToJson(e.json["desc"].asString(), &list, &err));
  ASSERT_TRUE(list.isArray());
  ASSERT_GE(list.size(), 2u);  // the connect run's failure, the cancelled discovery
  for (const auto& item : list) EXPECT_TRUE(item.isString());
  EXPECT_NE(list[list.size() - 1].asString().find("timeout"), std::string::npos)
      << list[list.size() - 1].asString();
  EXPECT_TRUE(client.WaitStatus(LOGIN_STATUS_FAILED, 2s));
  EXPECT_EQ(CountEvent(NETWORK_RELOGIN_TIMEOUT), 1u);
  // Gives a late login-failed event time to show up: the expiry must be reported by the timeout
  // event alone.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountEvent(NETWORK_LOGIN_FAILED), 0u);
}

// Event 6 carries the last errors of the re-login, at most eleven, ending
// with the one that met the expired budget.
TEST_F(ReconnectTest, BudgetExpiryReportsAtMostElevenErrors) {
  client.nm().SetRequestTCPConnectTimeout(300);
  client.nm().SetReconnectTimeout(5000, SETTING_SOURCE_LOCAL_CONFIG);
  auth::LoginRespInner body;
  LoginWith(body);
  qv::test_support::Reply never;
  never.mode = qv::test_support::Reply::Mode::kNever;
  peers.gateway.SetReply(never);
  peers.gateway.ClearRequests();
  peers.server.Stop();
  // The cached address refuses; the discovery that follows stays pending
  // until the budget runs out. Meanwhile fourteen more errors come in.
  ASSERT_TRUE(peers.gateway.WaitForRequests(1, 10s));
  for (int i = 1; i <= 14; ++i) {
    client.nm().onNetworkError(TRANSPORT_ERR_CONNECT, "error " + std::to_string(i));
  }
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_RELOGIN_TIMEOUT, 15s));
  Json::Value list;
  std::string err;
  ASSERT_TRUE(qv_framework::StringToJson(Recorder::Get().Events().back().json["desc"].asString(),
                                         &list, &err));
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(list[i].asString(), "error " + std::to_string(i + 5));
  EXPECT_NE(list[10].asString().find("timeout"), std::string::npos) << list[10].asString();
  EXPECT_TRUE(client.WaitStatus(LOGIN_STATUS_FAILED, 2s));
  // Only the discovery that was pending (its engine may have sent it more
  // than once): the errors started none of their own.
  std::set<std::string> discoveries;
  for (const auto& r : peers.gateway.Requests()) discoveries.insert(r.Header("X-TraceId").value_or(""));
  EXPECT_EQ(discoveries.size(), 1u);
}

TEST_F(ReconnectTest, BudgetExpiryWithoutPendingDiscoveryStillReports) {
  // The connect run outlives the budget: nothing else would report.
  client.nm().SetReconnectTimeout(1500, SETTING_SOURCE_LOCAL_CONFIG);
  auth::LoginRespInner body;
  LoginWith(body);
  peers.server.Stop();
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_RELOGIN_TIMEOUT, 10s));
  EXPECT_TRUE(client.WaitStatus(LOGIN_STATUS_FAILED, 2s));
  const auto snap = client.nm().GetSnapshot();
  EXPECT_FALSE(snap.reconnect_timer || snap.heartbeat_timer || snap.discovery_timer);
}

TEST_F(ReconnectTest, RepeatedDiscoveriesAreSpacedOut) {
  client.nm().SetRequestTCPConnectTimeout(300);
  auth::LoginRespInner body;
  LoginWith(body);
  // Every later discovery fails at once.
  qv::test_support::Reply bad;
  bad.body = R"({"statusCode":500})";
  peers.gateway.SetReply(bad);
  // Drops the first login's own discovery, so that only the spacing between re-login attempts is
  // measured.
  peers.gateway.ClearRequests();
  peers.server.Stop();
  ASSERT_TRUE(peers.gateway.WaitForRequests(3, 20s));
  const auto requests = peers.gateway.Requests();
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].arrived - requests[i - 1].arrived, 450ms) << i;
  }
  // Each attempt has its own trace id.
  EXPECT_NE(requests[0].Header("X-TraceId"), requests[1].Header("X-TraceId"));
  EXPECT_EQ(client.status(), LOGIN_STATUS_RELOGINING);
}

TEST_F(ReconnectTest, KickOffNotificationEndsTheLogin) {
  auth::LoginRespInner body;
  LoginWith(body);
  ASSERT_TRUE(peers.server.KickOff(peers.server.LatestConnection()));
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_KICKED, 5s));
  // A kick-off comes in through the same handler as a login reply, which is why the event carries
  // that handler's name.
  EXPECT_EQ(Recorder::Get().Events().back().json["desc"].asString(), "onRecvLoginResp");
  EXPECT_TRUE(client.WaitStatus(LOGIN_STATUS_NO, 2s));
  const auto snap = client.nm().GetSnapshot();
  EXPECT_FALSE(snap.heartbeat_timer || snap.reconnect_timer || snap.has_http_engine);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client.status(), LOGIN_STATUS_NO);  // no reconnect follows
}

// One failed heartbeat write sends another at once; the second in a row ends
// the connection and starts the re-login over the cached server list. The
// reply's budget count applies.
TEST_F(ReconnectTest, HeartbeatWriteFailures) {
  auth::LoginRespInner body;
  body.set_hbrangeintervalms(20000);  // no timer heartbeat during the test
  body.set_hbrangetimeoutms(60000);
  body.set_reconnmaxcount(5);
  LoginWith(body);
  auto snap = client.nm().GetSnapshot();
  EXPECT_EQ(snap.heartbeat_interval_ms, 20000);
  EXPECT_EQ(snap.heartbeat_noresp_max_ms, 60000);
  // Five tries count 4000 ms each: 5 * 4000 = 20000.
  EXPECT_EQ(snap.reconnect_time_ms, 20000);
  EXPECT_EQ(snap.reconnect_time_source, SETTING_SOURCE_SDK_CONFIG);
  auto heartbeats = [&] {
    size_t n = 0;
    for (const auto& f : peers.server.Frames()) {
      n += f.kind == qv::test_support::ReceivedFrame::Kind::kHeartbeat;
    }
    return n;
  };
  // The first timer heartbeat is due only after 20 s, so starting from zero proves that a
  // heartbeat seen within the next 5 s was caused by the injected error.
  ASSERT_EQ(heartbeats(), 0u);

  client.nm().onRecvHeartBeatSendErrorNotify(1);
  ASSERT_TRUE(Recorder::Get().WaitFor([&] { return heartbeats() >= 1; }, 5s));
  EXPECT_EQ(client.status(), LOGIN_STATUS_SUCCESS);
  EXPECT_EQ(CountEvent(NETWORK_CONNECT_LOST), 0u);

  peers.gateway.ClearRequests();
  // The error is injected by a direct call while the server keeps listening, so the re-login can
  // succeed on the cached address.
  client.nm().onRecvHeartBeatSendErrorNotify(2);
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_RELOGIN_SUCCESS, 15s));
  // The server is still there: the cached list served, no discovery was made.
  EXPECT_TRUE(peers.gateway.Requests().empty());
  const auto events = Recorder::Get().Events();
  // The login's two events, then the loss, the re-login's start and its success make five.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[2].event, NETWORK_CONNECT_LOST);
  EXPECT_EQ(events[2].json["desc"].asString(), "onRecvHeartBeatSendErrorNotify");
  EXPECT_EQ(events[3].event, NETWORK_LOGINING);
}

// A logout or a kick-off during a re-login removes the budget timer: its
// expiry never reaches the status that follows.
TEST_F(ReconnectTest, LogoutAndKickOffDuringReloginEndTheBudget) {
  for (const bool kick : {false, true}) {
    SCOPED_TRACE(kick ? "kick-off" : "logout");
    Recorder::Get().Clear();
    // Long enough for the steps below on a loaded machine.
    client.nm().SetReconnectTimeout(4000, SETTING_SOURCE_LOCAL_CONFIG);
    qv::test_support::FaultPlan answer;
    peers.server.SetDefaultFaults(answer);
    auth::LoginRespInner body;
    body.set_token("TOK");
    LoginWith(body);
    // The re-login's request gets no answer; the budget runs meanwhile.
    qv::test_support::FaultPlan silent;
    silent.never_reply = true;
    peers.server.SetDefaultFaults(silent);
    const size_t accepted = peers.server.AcceptedCount();
    ASSERT_TRUE(peers.server.CloseConnection(peers.server.LatestConnection()));
    ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGINING, 10s));
    ASSERT_TRUE(peers.server.WaitForAccepted(accepted + 1, 10s));
    const uint64_t conn = peers.server.LatestConnection();
    ASSERT_TRUE(peers.server.WaitForFrames(
        [&](const std::vector<qv::test_support::ReceivedFrame>& frames) {
          for (const auto& f : frames) {
            if (f.connection == conn && f.has_login) return true;
          }
          return false;
        },
        10s));
    ASSERT_EQ(client.status(), LOGIN_STATUS_RELOGINING);
    ASSERT_TRUE(client.nm().GetSnapshot().reconnect_timer);
    if (kick) {
      ASSERT_TRUE(peers.server.KickOff(conn));
      ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_KICKED, 5s));
    } else {
      EXPECT_EQ(client.Logout(), TRANSPORT_ERR_NOT_LOGIN);
    }
    ASSERT_TRUE(client.WaitStatus(LOGIN_STATUS_NO, 5s));
    EXPECT_FALSE(client.nm().GetSnapshot().reconnect_timer);
    // Past the budget: nothing changes.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(client.status(), LOGIN_STATUS_NO);
    EXPECT_EQ(CountEvent(NETWORK_RELOGIN_TIMEOUT), 0u);
  }
}

// A kick-off that the old connection delivered before a new login started,
// but that the receive thread takes only afterwards, leaves the new login be.
TEST_F(ReconnectTest, KickOffFromAReplacedConnectionIsIgnored) {
  auth::LoginRespInner body;
  LoginWith(body);
  // A logout that gets no reply keeps the old connection open in status 3.
  qv::test_support::FaultPlan silent;
  silent.never_reply = true;
  const uint64_t old_conn = peers.server.LatestConnection();
  ASSERT_TRUE(peers.server.SetFaults(old_conn, silent));
  ASSERT_EQ(client.Logout(), TRANSPORT_OK);
  ASSERT_EQ(client.status(), LOGIN_STATUS_LOGOUTING);

  // Hold the receive thread while the kick-off comes in and the new login starts.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  client.core().PostRecvTask([released] { released.wait_for(std::chrono::seconds(20)); }, 0);
  ASSERT_TRUE(peers.server.KickOff(old_conn));
  // Time for the frame to reach the receive queue (should it take longer, the
  // kick-off arrives after the login started and is ignored all the same).
  std::this_thread::sleep_for(300ms);
  Recorder::Get().Clear();
  ASSERT_EQ(client.Login("TRACE-NEW"), TRANSPORT_OK);
  release->set_value();

  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_SUCCESS, 10s));
  EXPECT_EQ(client.status(), LOGIN_STATUS_SUCCESS);
  EXPECT_EQ(CountEvent(NETWORK_LOGIN_KICKED), 0u);
  // A kick-off over the current connection still ends the login.
  ASSERT_TRUE(peers.server.KickOff(peers.server.LatestConnection()));
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_KICKED, 5s));
  EXPECT_TRUE(client.WaitStatus(LOGIN_STATUS_NO, 5s));
}

namespace {

// Passes the service core's writes on, except the first re-login request:
// before it is written the server dies (it stops, as a killed server would),
// and the write goes on once the client has seen its connection end. The
// reconnect has reached the server, the connection stood when the request
// was queued, and the write then meets a closed connection.
class ServerDiesBeforeReloginWrite : public ForwardingSeam {
 public:
  explicit ServerDiesBeforeReloginWrite(qv::test_support::AccessServer& server) : server_(server) {}

  int SendData(const char* data, int length) override {
    const bool heartbeat = length == 3;
    if (heartbeat || fired_.load() || inner().GetLoginStatus() != LOGIN_STATUS_RELOGINING) {
      return ForwardingSeam::SendData(data, length);
    }
    server_.Stop();
    Recorder::Get().WaitFor([&] { return !inner().IsConnected(); }, 5s);
    result_ = ForwardingSeam::SendData(data, length);
    fired_ = true;
    return result_;
  }

  std::atomic<bool> fired_{false};
  std::atomic<int> result_{0};

 private:
  qv::test_support::AccessServer& server_;
};

}  // namespace

// A re-login request that could not be written is a passing failure, like its
// time-out: reconnection goes on within the budget, and the client logs in
// again once a server is back on that port.
TEST(ReloginWriteFailureTest, ReconnectionGoesOnUntilTheServerIsBack) {
  Recorder::Get().Clear();
  Peers peers;
  ServerDiesBeforeReloginWrite seam(peers.server);
  Client client("nmtest", &seam);
  peers.Configure(client.nm());
  client.nm().SetRequestTCPConnectTimeout(1000);
  client.nm().SetReconnectTimeout(60000, SETTING_SOURCE_LOCAL_CONFIG);
  auth::LoginRespInner body;
  body.set_token("TOK");
  peers.server.SetLoginReply(200, body);
  const uint16_t port = peers.server.port();
  ASSERT_EQ(client.Login(), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  ASSERT_EQ(Recorder::Get().Results()[0].code, 0);
  ASSERT_EQ(client.status(), LOGIN_STATUS_SUCCESS);
  ASSERT_EQ(peers.gateway.RequestCount(), 1u);

  // The connection breaks; the reconnect over the cached address reaches the
  // server, which dies before the re-login request is written.
  ASSERT_TRUE(peers.server.ResetConnection(peers.server.LatestConnection()));
  ASSERT_TRUE(Recorder::Get().WaitFor([&] { return seam.fired_.load(); }, 15s));
  EXPECT_NE(seam.result_.load(), TRANSPORT_OK);

  auto ended = [] {
    for (int c : Recorder::Get().EventCodes()) {
      if (c == NETWORK_RELOGIN_FAILED || c == NETWORK_RELOGIN_TIMEOUT) return true;
    }
    return false;
  };
  // Reconnection goes on: a new server-node request, while no server listens.
  ASSERT_TRUE(Recorder::Get().WaitFor(
      [&] { return ended() || peers.gateway.RequestCount() >= 2; }, 15s));
  ASSERT_FALSE(ended()) << "re-login given up: " << testing::PrintToString(Recorder::Get().EventCodes());
  EXPECT_EQ(client.status(), LOGIN_STATUS_RELOGINING);

  // A well-behaved server comes back on the same port.
  qv::test_support::AccessServer back;
  back.SetLoginReply(200, body);
  ASSERT_TRUE(back.Start(port));
  ASSERT_TRUE(Recorder::Get().WaitFor(
      [&] {
        for (int c : Recorder::Get().EventCodes()) {
          if (c == NETWORK_RELOGIN_SUCCESS) return true;
        }
        return ended();
      },
      30s));
  EXPECT_EQ(Recorder::Get().EventCodes(),
            (std::vector<int>{NETWORK_LOGIN_START, NETWORK_LOGIN_SUCCESS, NETWORK_CONNECT_LOST,
                              NETWORK_LOGINING, NETWORK_RELOGIN_SUCCESS}));
  EXPECT_EQ(client.status(), LOGIN_STATUS_SUCCESS);
  EXPECT_EQ(Recorder::Get().Results().size(), 1u);  // re-logins never call the login callback
  bool relogin_seen = false;
  for (const auto& f : back.Frames()) relogin_seen |= f.has_login && f.login.token() == "TOK";
  EXPECT_TRUE(relogin_seen);
  const auto snap = client.nm().GetSnapshot();
  EXPECT_FALSE(snap.reconnect_timer);
  EXPECT_TRUE(snap.heartbeat_timer);
}
