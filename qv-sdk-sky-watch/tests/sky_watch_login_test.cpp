// Login and logout per main type, their counting and the login races, the
// refusals of SendData, the configuration, and when the instance may go.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "sky_watch_fixture.h"

using namespace sw_test;
using SkyWatchLogin = SkyWatchTest;
using qv::test_support::FaultPlan;
using qv::test_support::LogCapture;

namespace {

// Login and logout requests share one main type and differ only in sub type, so each comparison
// adds 1 for a logout and 0 for the rest.
size_t LogoutRequests(const AccessServer& server) {
  size_t n = 0;
  for (const auto& f : FramesOf(server, AccessServer::kLoginMsgType)) n += f.sub_type == AccessServer::kLogoutSubType;
  return n;
}

// Counts requests as they arrive, whether or not the server answers them, so a test with a silent
// server can tell when a login is under way.
size_t LoginRequests(const AccessServer& server) {
  size_t n = 0;
  for (const auto& f : FramesOf(server, AccessServer::kLoginMsgType)) n += f.sub_type == AccessServer::kLoginSubType;
  return n;
}

}  // namespace

TEST_F(SkyWatchLogin, JoinCountAndTheLastLogout) {
  Peers peers;
  LogCapture log(qv_sky_watch::kSkyWatchLogger);
  ASSERT_EQ(Login(peers, 7), 0);
  EXPECT_TRUE(log.Contains("StartStats: login enter, ret:0"));
  ASSERT_TRUE(WaitLoggedIn());
  EXPECT_EQ(stats->LoginCount(), 1);
  EXPECT_TRUE(stats->HeaderOf(7).is_login);

  // The code is not 0, yet the call counts: the count goes to 2 and main type 8 owes a Logout of
  // its own. No second request goes to the server, because both types share one client login.
  EXPECT_EQ(Login(peers, 8), qv_sky_watch::STATS_ERR_ALREADY_STARTED);
  EXPECT_EQ(stats->LoginCount(), 2);
  EXPECT_EQ(LoginRequests(peers.server), 1u);

  EXPECT_EQ(stats->Logout(7), 0);
  EXPECT_EQ(stats->LoginCount(), 1);
  EXPECT_TRUE(stats->WorkerRunning());
  // The flag is kept per main type and falls at once, while the worker goes on for main type 8.
  EXPECT_FALSE(stats->HeaderOf(7).is_login);

  EXPECT_EQ(stats->Logout(8), 0);
  EXPECT_EQ(stats->LoginCount(), 0);
  EXPECT_FALSE(stats->WorkerRunning());
  EXPECT_TRUE(stats->WorkStopped());
  EXPECT_EQ(LumoraSkyWatchImp::SelfLoginState(), 0);
  // Logout can return before the server has read the request, so its arrival is waited for and not
  // checked at once.
  EXPECT_TRUE(WaitUntil([&] { return LogoutRequests(peers.server) == 1; }, 5s));

  // A Logout of a main type that never logged in still counts down.
  EXPECT_EQ(stats->Logout(9), 0);
  EXPECT_EQ(stats->LoginCount(), -1);
  EXPECT_FALSE(stats->HeaderOf(9).is_login);
}

TEST_F(SkyWatchLogin, SecondLoginBeforeTheFirstResultIsCountedToo) {
  Peers peers;
  FaultPlan slow;
  // Half a second without an answer keeps the first login open long enough for the second call to
  // meet it.
  slow.reply_delay_ms = 500;
  peers.server.SetDefaultFaults(slow);
  ASSERT_EQ(Login(peers, 7), 0);
  EXPECT_EQ(Login(peers, 8), -174010);  // the client's login is under way
  EXPECT_EQ(stats->LoginCount(), 2);
  ASSERT_TRUE(WaitLoggedIn());
  // The result that arrives serves both callers and must leave the count at 2. If it set the count
  // to 1, the Logout of 7 below would stop the path while 8 still needs it.
  EXPECT_EQ(stats->LoginCount(), 2);
  // Main type 8 is still in after 7 leaves.
  EXPECT_EQ(stats->Logout(7), 0);
  EXPECT_TRUE(stats->WorkerRunning());
  EXPECT_EQ(LumoraSkyWatchImp::SelfLoginState(), 1);
  EXPECT_EQ(stats->Logout(8), 0);
  EXPECT_FALSE(stats->WorkerRunning());
}

// A refused login, then the host's Login again, then one Logout per main
// type: the path stops, the client logs out and the instance may go.
TEST_F(SkyWatchLogin, ALoginWhoseResultFailsTakesItsCountBack) {
  const std::vector<std::vector<int>> cases = {{7}, {7, 8}};
  for (const auto& types : cases) {
    SCOPED_TRACE(::testing::PrintToString(types));
    // The case before ended with the instance destroyed, so the fixture's pointer must be fetched
    // anew before it is used.
    stats = LumoraSkyWatchImp::GetSharedInstance();
    // New peers for each case start the count of logout requests at 0, which the check for exactly
    // one below relies on.
    Peers peers;
    LogCapture log(qv_sky_watch::kSkyWatchLogger);
    FaultPlan slow;
    slow.reply_delay_ms = 300;  // the later types join while the login is under way
    peers.server.SetDefaultFaults(slow);
    peers.server.SetLoginCode(500);
    ASSERT_EQ(Login(peers, types[0]), 0);
    for (size_t i = 1; i < types.size(); ++i) EXPECT_EQ(Login(peers, types[i]), -174010);
    ASSERT_TRUE(log.WaitFor("StartStats: stats login errcode:500", 10s)) << log.Text();
    // One failed result takes back the counts of all callers that joined it: from 1 to 0 in the
    // first case and from 2 to 0 in the second. A count left over would keep the path alive after
    // the last Logout.
    EXPECT_EQ(stats->LoginCount(), 0);
    EXPECT_FALSE(stats->WorkerRunning());

    // The delay and the refusal are both lifted before the host tries again, so the later types
    // now find a finished login and get the other code.
    peers.server.SetDefaultFaults(FaultPlan{});
    peers.server.SetLoginCode(AccessServer::kSuccess);
    ASSERT_EQ(Login(peers, types[0]), 0);
    ASSERT_TRUE(WaitLoggedIn());
    for (size_t i = 1; i < types.size(); ++i) {
      EXPECT_EQ(Login(peers, types[i]), qv_sky_watch::STATS_ERR_ALREADY_STARTED);
    }
    EXPECT_EQ(stats->LoginCount(), static_cast<int>(types.size()));
    // Destroy keeps an instance whose HTTPS path was never started and stopped, so one start and
    // stop is made here just to let the instance go at the end of the case.
    ASSERT_EQ(StartHttps(peers.gateway.BaseUrl()), 0);
    ASSERT_EQ(stats->StopStatsHttps(7), 0);

    for (int type : types) EXPECT_EQ(stats->Logout(type), 0);
    EXPECT_EQ(stats->LoginCount(), 0);
    EXPECT_FALSE(stats->WorkerRunning());
    EXPECT_TRUE(WaitUntil([&] { return LogoutRequests(peers.server) == 1; }, 5s));
    qv_sky_watch::DestroyLumoraSkyWatchShareInstance();
    EXPECT_EQ(LumoraSkyWatchImp::CurrentInstance(), nullptr);
  }
}

// The service refuses the client's login again after a lost connection: the
// library says so once, keeps saying so while records pile up, and the
// host's next Login delivers them all, each once; one Logout then ends it.
TEST_F(SkyWatchLogin, ARefusedReloginIsReportedAndTheNextLoginDeliversWhatWaited) {
  Peers peers;
  stats->SetModuleHeaderParams(7, kHeader);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  LogCapture log(qv_sky_watch::kSkyWatchLogger);
  // The code is changed before the connection is closed, because the client logs in again by
  // itself and has to meet the refusal when it does.
  peers.server.SetLoginCode(500);
  ASSERT_TRUE(peers.server.CloseConnection(peers.server.LatestConnection()));
  ASSERT_TRUE(log.WaitFor("StartStats: login ended", 30s)) << log.Text();
  EXPECT_TRUE(log.Contains("network status=7"));
  ASSERT_EQ(LumoraSkyWatchImp::SelfLoginState(), 0);
  EXPECT_EQ(log.Count("records wait for the next Login"), 1u) << log.Text();
  EXPECT_EQ(log.Count("[error] : StartStats: login ended"), 1u) << log.Text();

  constexpr int kRecords = 8;
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(stats->SendData(7, i, R"({"waits":1})", false), 0);
  // Each doubling of the pile is said again: 1, 2, 4, 8.
  EXPECT_GE(log.Count("records wait for the next Login"), 4u) << log.Text();
  // The line written when the login ended is still in this capture. With one more at 1, 2, 4 and 8
  // waiting records that makes five, inside the bounds of 4 and 6. A line for every record would
  // make nine and fail.
  EXPECT_LE(log.Count("records wait for the next Login"), 6u) << log.Text();
  EXPECT_EQ(log.Count("[error] : StartStats: login ended"), 1u) << log.Text();
  // None of the eight records may have reached the server while logged out, so whatever arrives
  // later comes from the queue.
  EXPECT_TRUE(FramesOf(peers.server, 7).empty());

  peers.server.SetLoginCode(AccessServer::kSuccess);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  // The count is 1 and not 2, so the ended login had given its own count back. Otherwise the
  // single Logout below would not stop the worker.
  EXPECT_EQ(stats->LoginCount(), 1);
  ASSERT_TRUE(WaitDrained(kRecords, 30s));
  const auto frames = FramesOf(peers.server, 7);
  EXPECT_EQ(SerialsOf(frames).size(), static_cast<size_t>(kRecords));
  // Distinct serials show that nothing is missing, and an equal number of frames shows that
  // nothing came twice.
  EXPECT_EQ(frames.size(), static_cast<size_t>(kRecords));

  EXPECT_EQ(stats->Logout(7), 0);
  EXPECT_EQ(stats->LoginCount(), 0);
  EXPECT_FALSE(stats->WorkerRunning());
  EXPECT_TRUE(WaitUntil([&] { return LogoutRequests(peers.server) == 1; }, 5s));
}

TEST_F(SkyWatchLogin, LogoutWhileTheLoginIsUnderWayThenLoginAgain) {
  Peers peers;
  FaultPlan silent;
  silent.never_reply = true;
  peers.server.SetDefaultFaults(silent);
  LogCapture log(qv_sky_watch::kSkyWatchLogger);
  ASSERT_EQ(Login(peers, 7), 0);
  // The request must be at the server before Logout is called. Otherwise the test might end a
  // login that had not yet been sent, which is a different case.
  ASSERT_TRUE(WaitUntil([&] { return LoginRequests(peers.server) == 1; }, 10s));
  EXPECT_EQ(stats->Logout(7), 0);
  EXPECT_EQ(stats->LoginCount(), 0);
  EXPECT_EQ(LumoraSkyWatchImp::SelfLoginState(), 0);
  // The ended login reports back, and its result is not taken for a login.
  ASSERT_TRUE(log.WaitFor("stale login result ignored", 10s)) << log.Text();
  // Checked again after the late result, because that is the moment when a result taken for a
  // current one would set the state to logged in or start the worker.
  EXPECT_EQ(LumoraSkyWatchImp::SelfLoginState(), 0);
  EXPECT_FALSE(stats->WorkerRunning());

  peers.server.SetDefaultFaults(FaultPlan{});
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  EXPECT_EQ(stats->LoginCount(), 1);
  stats->SetModuleHeaderParams(7, kHeader);
  // A delivered record shows that the second login really carries data and that the stale result
  // left nothing behind to block it.
  ASSERT_EQ(stats->SendData(7, 0, R"({"ok":1})", false), 0);
  ASSERT_TRUE(WaitDrained(1));
  EXPECT_EQ(stats->Logout(7), 0);
}

TEST_F(SkyWatchLogin, AfterAKickOffANewLoginLogsInAgain) {
  Peers peers;
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  ASSERT_TRUE(peers.server.KickOff(peers.server.LatestConnection()));
  ASSERT_TRUE(WaitUntil([&] { return LumoraSkyWatchImp::SelfLoginState() == 0; }, 10s));
  // The kick-off has put the state back to 0, so this Login starts a new login and returns 0
  // instead of the code for one already started.
  EXPECT_EQ(Login(peers, 8), 0);
  ASSERT_TRUE(WaitUntil([&] { return LumoraSkyWatchImp::SelfLoginState() == 1; }, 15s));
  // Two requests in all, one for each Login call, so the client did not log in by itself after
  // being kicked off.
  EXPECT_EQ(LoginRequests(peers.server), 2u);
  stats->SetModuleHeaderParams(8, kHeader);
  ASSERT_EQ(stats->SendData(8, 0, R"({"after":"kick"})", false), 0);
  ASSERT_TRUE(WaitDrained(1));
  EXPECT_EQ(SerialsOf(FramesOf(peers.server, 8)).size(), 1u);
  EXPECT_EQ(stats->Logout(7), 0);
  EXPECT_EQ(stats->Logout(8), 0);
}

// Unlike a Login that joins one already made or under way, a refused main type is neither marked
// nor counted, so the host owes no Logout for it.
TEST_F(SkyWatchLogin, MainTypesTheRouteTableRefuses) {
  Peers peers;
  for (int type : {1024, -1}) {
    EXPECT_EQ(Login(peers, type), -174001) << type;
    EXPECT_FALSE(stats->HeaderOf(type).is_login) << type;
  }
  EXPECT_EQ(stats->LoginCount(), 0);
}

TEST_F(SkyWatchLogin, NullInputsAreRefusedNotRead) {
  qv_sky_watch::SetLogLevel(nullptr);
  qv_sky_watch::SetLogPath(nullptr);
  qv_sky_watch::SetLogPath("");
  EXPECT_EQ(stats->SetModuleHeaderParams(7, nullptr), 0);
  stats->SetSdkConfig(nullptr);
  EXPECT_EQ(stats->SendData(7, 0, nullptr, false), qv_sky_watch::STATS_ERR_DATA_EMPTY);
  EXPECT_EQ(stats->SendData(7, 0, "", true), qv_sky_watch::STATS_ERR_DATA_EMPTY);
  EXPECT_NE(stats->Login(7, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr), 0);
  // A start without a gateway address is accepted and counted but sends nothing, hence the 0 here,
  // where Login with the same nulls fails. The stop below balances it.
  EXPECT_EQ(stats->StartStatsHttps(7, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(stats->StopStatsHttps(7), 0);
  EXPECT_EQ(stats->QueuedCount() + stats->HttpQueuedCount(), 0u);
  EXPECT_STREQ(qv_sky_watch::GetSDKVersion(), "10.24.1");
}

TEST_F(SkyWatchLogin, SendDataRefusesRecordsThatCouldNeverLeave) {
  stats->SetModuleHeaderParams(7, kHeader);
  // The array is handed over here without a check, as the refusal is expected later, when SendData
  // has to build a record of main type 12 with it.
  stats->SetModuleHeaderParams(12, "[1,2]");
  // The main type range holds for the transport path only (the HTTPS path
  // carries any main type as a field).
  struct Case {
    // Each row is sent over the transport path, and where https_too is set also over the HTTPS
    // path with the same code expected. The rows without it are refused for their main type, a
    // rule that the HTTPS path does not have.
    int type;
    const char* data;
    int expected;
    bool https_too;
  } cases[] = {
      {7, "not json", qv_sky_watch::STATS_ERR_JSON, true},
      {7, "{\"open\":", qv_sky_watch::STATS_ERR_JSON, true},
      {10, "{}", qv_sky_watch::STATS_ERR_INVALID_MAIN_TYPE, false},
      {11, "{}", qv_sky_watch::STATS_ERR_INVALID_MAIN_TYPE, false},
      {998, "{}", qv_sky_watch::STATS_ERR_INVALID_MAIN_TYPE, false},
      {999, "{}", qv_sky_watch::STATS_ERR_INVALID_MAIN_TYPE, false},
      {1024, "{}", qv_sky_watch::STATS_ERR_INVALID_MAIN_TYPE, false},
      {-1, "{}", qv_sky_watch::STATS_ERR_INVALID_MAIN_TYPE, false},
      {12, "{}", qv_sky_watch::STATS_ERR_JSON, true},  // its header is not an object
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stats->SendData(c.type, 0, c.data, false), c.expected) << c.type << " " << c.data;
    if (c.https_too) {
      EXPECT_EQ(stats->SendData(c.type, 0, c.data, true), c.expected) << c.type << " " << c.data;
    }
  }
  // A refused record must leave nothing in either queue, or it would be sent by a later start.
  EXPECT_EQ(stats->QueuedCount() + stats->HttpQueuedCount(), 0u);
  // Accepted whether or not anything is logged in; a type without a header too.
  EXPECT_EQ(stats->SendData(7, 0, "[1]", false), 0);
  EXPECT_EQ(stats->SendData(13, 0, "\"text\"", true), 0);
  // Neither path has been started, so each accepted record stays in its own queue and the counts
  // can be exact.
  EXPECT_EQ(stats->QueuedCount(), 1u);
  EXPECT_EQ(stats->HttpQueuedCount(), 1u);
}

TEST_F(SkyWatchLogin, SdkConfigReadsOnlyWhatItUnderstands) {
  LogCapture log(qv_sky_watch::kSkyWatchLogger);
  struct Case {
    const char* config;
    // Where a setting should take effect, before is the opposite of after, so a call that did
    // nothing would fail. Where it should be ignored, both are true, so a value wrongly read as
    // false would show.
    bool before;
    bool after;
  } cases[] = {
      {R"({"enableCompress":false})", true, false},
      {R"({"enableCompress":1})", false, true},
      {R"({"enableCompress":0})", true, false},
      {R"({"enableCompress":true})", false, true},
      {R"({"enableCompress":"no"})", true, true},
      {R"({"enableCompress":null})", true, true},
      {"{}", true, true},
      {"null", true, true},
      {"[false]", true, true},
      {"7", true, true},
      {"not json", true, true},
      {R"({"transport":{"reconnectMaxCount":3}})", true, true},
      {R"({"transport":5})", true, true},
  };
  for (const auto& c : cases) {
    // Every row sets its own starting value, so no row depends on the one before it.
    stats->SetSdkConfig(c.before ? R"({"enableCompress":true})" : R"({"enableCompress":false})");
    ASSERT_EQ(stats->EnableCompress(), c.before);
    stats->SetSdkConfig(c.config);
    EXPECT_EQ(stats->EnableCompress(), c.after) << c.config;
  }
  EXPECT_TRUE(log.Contains("SetSdkConfig Error: SetSdkConfig param not json"));
}

namespace {
// The logger of the library's transport client (its module name, "|trans").
constexpr const char* kTransportLogger = "sky-watch|trans";
}  // namespace

TEST_F(SkyWatchLogin, LogLevelReachesTheTransportClientsLoggerToo) {
  LogCapture transport(kTransportLogger, "");  // the level stays the library's to set
  LogCapture library(qv_sky_watch::kSkyWatchLogger, "");
  struct Case {
    const char* level;
    bool info_lines;
  } cases[] = {{"error", false}, {"info", true}, {"none", false}, {"verbose", true}};
  // The rows switch between levels that hide and show info lines. Each one therefore needs its
  // SetLogLevel call to take effect, as the level left by the row before would give the wrong
  // answer.
  for (const auto& c : cases) {
    transport.Clear();
    library.Clear();
    qv_sky_watch::SetLogLevel(c.level);
    // The transport setting is needed here: a configuration without it does not reach the client,
    // which would then write no line at any level.
    stats->SetSdkConfig(R"({"transport":{"reconnectMaxCount":3}})");  // one info line each side
    EXPECT_EQ(transport.Contains("setSdkConfig("), c.info_lines) << c.level << "\n" << transport.Text();
    EXPECT_EQ(library.Contains("SetSdkConfig: enter!"), c.info_lines) << c.level;
  }
}

TEST_F(SkyWatchLogin, TheTransportSettingAloneReachesTheTransportClient) {
  LogCapture transport(kTransportLogger);
  struct Case {
    const char* config;
    const char* reaches;  // nullptr: the client is not configured
  } cases[] = {
      {R"({"transport":{"reconnectMaxCount":3},"enableCompress":false})", "reconnectMaxCount"},
      {R"({"transport":{"tcpConnectTimeout":2500}})", "tcpConnectTimeout"},
      {R"({"enableCompress":true})", nullptr},
      {R"({"transport":null})", nullptr},
      {"{}", nullptr},
  };
  for (const auto& c : cases) {
    // Cleared for each row so that the count below covers this one call only.
    transport.Clear();
    stats->SetSdkConfig(c.config);
    const size_t lines = transport.Count("setSdkConfig(");
    if (c.reaches == nullptr) {
      EXPECT_EQ(lines, 0u) << c.config << "\n" << transport.Text();
      continue;
    }
    ASSERT_EQ(lines, 1u) << c.config << "\n" << transport.Text();
    const std::string text = transport.Text();
    EXPECT_NE(text.find(c.reaches), std::string::npos) << text;
    // The client gets the inner object alone. In the first row that is reconnectMaxCount, without
    // the enableCompress beside it and without the transport key around it.
    EXPECT_EQ(text.find("enableCompress"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"transport\""), std::string::npos) << text;
  }
}

// Destroy needs both paths to have been stopped, and here only the transport path has been. The
// fixture's tear-down later calls StopStatsHttps until HttpStopped() holds, which supplies the
// missing half.
TEST_F(SkyWatchLogin, DestroyKeepsAnInstanceWhoseHttpsPathNeverStarted) {
  Peers peers;
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  ASSERT_EQ(stats->Logout(7), 0);
  qv_sky_watch::DestroyLumoraSkyWatchShareInstance();
  EXPECT_EQ(LumoraSkyWatchImp::CurrentInstance(), stats);
  // Fetched again, it is the same instance behind the handle.
  ASSERT_NE(qv_sky_watch::GetLumoraSkyWatchShareInstance(), nullptr);
  EXPECT_EQ(LumoraSkyWatchImp::CurrentInstance(), stats);
}

// The reverse of the test before: the HTTPS path was started and stopped, but there was no Login
// or Logout, and that is enough for Destroy to keep the instance.
TEST_F(SkyWatchLogin, DestroyKeepsAnInstanceWhoseTransportPathWasNotStopped) {
  Peers peers;
  ASSERT_EQ(StartHttps(peers.gateway.BaseUrl()), 0);
  ASSERT_EQ(stats->StopStatsHttps(7), 0);
  qv_sky_watch::DestroyLumoraSkyWatchShareInstance();
  EXPECT_EQ(LumoraSkyWatchImp::CurrentInstance(), stats);
}

TEST_F(SkyWatchLogin, DestroyAfterBothPathsStoppedGivesAFreshInstance) {
  Peers peers;
  qv::test_support::LogCapture log(qv_sky_watch::kSkyWatchLogger);
  ASSERT_EQ(StartHttps(peers.gateway.BaseUrl()), 0);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  // Compression is switched off only to mark the old instance. The new one must report true again,
  // which shows that no settings were carried over.
  stats->SetSdkConfig(R"({"enableCompress":false})");
  ASSERT_EQ(stats->Logout(7), 0);
  ASSERT_EQ(stats->StopStatsHttps(7), 0);
  qv_sky_watch::DestroyLumoraSkyWatchShareInstance();
  EXPECT_EQ(LumoraSkyWatchImp::CurrentInstance(), nullptr);
  EXPECT_TRUE(log.Contains("enter! delete instance."));
  // Two threads at once get the same new instance.
  qv_sky_watch::ILumoraSkyWatchInterface* got[2] = {nullptr, nullptr};
  // The fetch has to create the instance here, as none is left, so two threads racing for it could
  // end up with two if creation were not guarded.
  std::thread a([&] { got[0] = qv_sky_watch::GetLumoraSkyWatchShareInstance(); });
  std::thread b([&] { got[1] = qv_sky_watch::GetLumoraSkyWatchShareInstance(); });
  a.join();
  b.join();
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  // The new instance is reached through CurrentInstance() because stats still points to the one
  // destroyed above.
  EXPECT_TRUE(LumoraSkyWatchImp::CurrentInstance()->EnableCompress());
  EXPECT_EQ(LumoraSkyWatchImp::CurrentInstance()->LoginCount(), 0);
}

TEST_F(SkyWatchLogin, DestroyRightAfterEndingALoginUnderWay) {
  Peers peers;
  FaultPlan silent;
  silent.never_reply = true;
  peers.server.SetDefaultFaults(silent);
  ASSERT_EQ(StartHttps(peers.gateway.BaseUrl()), 0);
  ASSERT_EQ(Login(peers, 7), 0);
  // Only once the server has the request is there a login under way whose result is still open
  // when the instance is destroyed.
  ASSERT_TRUE(WaitUntil([&] { return LoginRequests(peers.server) == 1; }, 10s));
  ASSERT_EQ(stats->StopStatsHttps(7), 0);
  ASSERT_EQ(stats->Logout(7), 0);
  // Whatever the ended login still reports arrives while or after the
  // instance goes; it starts nothing.
  qv_sky_watch::DestroyLumoraSkyWatchShareInstance();
  EXPECT_EQ(LumoraSkyWatchImp::CurrentInstance(), nullptr);
  // The login state is static, so it can still be read with no instance, and it must not be left
  // at 1 by the ended login.
  EXPECT_EQ(LumoraSkyWatchImp::SelfLoginState(), 0);
}

// The library's lines below "warn" are written by the log file's own writer;
// when Destroy returns, every line of the instance is in the file (here no
// warning or error line comes to write them at once).
TEST_F(SkyWatchLogin, EveryLineIsInTheLogFileWhenDestroyReturns) {
  char dir_template[] = "/tmp/skywatch-logs-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  qv_sky_watch::SetLogPath(dir.c_str());
  qv_sky_watch::SetLogLevel("info");
  constexpr int kLines = 200;
  // Each call writes one info line, below the level that gets written at once, so the lines may
  // still be waiting when the instance is destroyed.
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(stats->SetModuleHeaderParams(7, kHeader), 0);
  // The tear-down is called by hand because it stops both paths and then destroys the instance.
  // When the framework calls it again after the test, it finds no instance and returns at once.
  TearDown();
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // The prefix takes in the library's own files and leaves out those of the transport client.
    // The texts are joined, so a run that passes midnight and starts a second daily file still
    // counts right.
    if (e.path().filename().string().rfind("qv-sdk-sky-watch_", 0) == 0) text += ReadFileText(e.path());
  }
  // This is a condition of the test: a warning or error would have caused the waiting lines to be
  // written, and the count below would then say nothing about Destroy.
  EXPECT_EQ(text.find("[warn]"), std::string::npos);
  EXPECT_EQ(text.find("[error]"), std::string::npos);
  size_t lines = 0;
  for (size_t at = text.find("SetModuleHeaderParams: enter"); at != std::string::npos;
       at = text.find("SetModuleHeaderParams: enter", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kLines));
  qv_sky_watch::SetLogPath("");
  std::filesystem::remove_all(dir);
}

TEST_F(SkyWatchLogin, LogDirectoryWithOrWithoutATrailingSeparatorGivesOneDailyFile) {
  char dir_template[] = "/tmp/skywatch-logs-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  qv_sky_watch::SetLogLevel("info");
  // Both spellings name the same directory. If the separator were added without a look at the end
  // of the path, or the name were built differently, a second file could appear.
  for (const std::string& given : {dir, dir + "/"}) {
    qv_sky_watch::SetLogPath(given.c_str());
    stats->SetModuleHeaderParams(7, kHeader);  // one info line
  }
  // The lines may still be in buffers, so every registered logger is flushed before the directory
  // is listed, the transport client's included.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  qv_sky_watch::SetLogPath("");  // keeps the file output
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  size_t library_files = 0, transport_files = 0;
  for (const auto& n : names) {
    // The whole name must match, date included: a name such as qv-sdk-sky-watch_2024-01-31.log
    // counts, and one with anything added does not.
    library_files += std::regex_match(n, std::regex(R"(qv-sdk-sky-watch_\d{4}-\d\d-\d\d\.log)"));
    transport_files += n.rfind("qv-sky-watch-transport-sdk", 0) == 0;
  }
  EXPECT_EQ(library_files, 1u) << ::testing::PrintToString(names);
  // The transport client's files are matched by prefix only and need just one, since this test
  // fixes the naming of the library's own file alone.
  EXPECT_GE(transport_files, 1u) << ::testing::PrintToString(names);
  std::filesystem::remove_all(dir);
}
