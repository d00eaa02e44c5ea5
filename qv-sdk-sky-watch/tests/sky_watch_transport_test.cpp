// The transport path against the loopback access server: what the frames
// carry, retries after refusals, late answers and lost connections, and that
// nothing is sent again once the service confirmed it.
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "sky_watch_fixture.h"

using namespace sw_test;
using SkyWatchTransport = SkyWatchTest;
using qv::test_support::LogCapture;

namespace {

// A parse failure is recorded but does not end the test; the caller then goes on with whatever
// document was left.
Json::Value Payload(const ReceivedFrame& f) {
  Json::Value doc;
  EXPECT_TRUE(ParseJson(f.data, &doc)) << f.data;
  return doc;
}

}  // namespace

TEST_F(SkyWatchTransport, FramesCarryTypesCompressionAndThePayloadDocument) {
  Peers peers;
  // The header already holds a timestamp and a traceId, so the checks below prove that sending
  // replaces both and does not keep the caller's "old".
  stats->SetModuleHeaderParams(7, R"({"module":"m7","timestamp":"old","traceId":"old"})");
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  EXPECT_EQ(stats->LoginCount(), 1);

  ASSERT_EQ(stats->SendData(7, 3, R"({"a":1,"b":"x"})", false), 0);
  // The first frame has to arrive before the configuration changes, or the record could go out
  // uncompressed and the check on frames[0] would fail.
  ASSERT_TRUE(WaitUntil([&] { return FramesOf(peers.server, 7).size() == 1; }, 10s));
  stats->SetSdkConfig(R"({"enableCompress":false})");
  ASSERT_EQ(stats->SendData(7, 0, "[1,2,3]", false), 0);
  ASSERT_TRUE(WaitUntil([&] { return FramesOf(peers.server, 7).size() == 2; }, 10s));
  ASSERT_TRUE(WaitDrained(2));

  const auto frames = FramesOf(peers.server, 7);
  EXPECT_EQ(frames[0].sub_type, 3u);
  EXPECT_TRUE(frames[0].compressed);
  EXPECT_TRUE(frames[0].inflate_ok);
  EXPECT_EQ(frames[1].sub_type, 0u);
  EXPECT_FALSE(frames[1].compressed);
  EXPECT_LT(frames[0].serial, frames[1].serial);

  // Styled text, "body" before "header".
  EXPECT_LT(frames[0].data.find("\"body\""), frames[0].data.find("\"header\""));
  EXPECT_NE(frames[0].data.find('\n'), std::string::npos);
  const Json::Value first = Payload(frames[0]);
  EXPECT_EQ(first["body"]["a"].asInt(), 1);
  EXPECT_EQ(first["body"]["b"].asString(), "x");
  const Json::Value& header = first["header"];
  EXPECT_EQ(header["module"].asString(), "m7");
  EXPECT_EQ(header["swVersion"].asString(), "10.24.1");
  EXPECT_EQ(header["srcIp"].asString(), "10.1.2.3");  // from the login-success event
  EXPECT_TRUE(std::regex_match(header["timestamp"].asString(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
  EXPECT_TRUE(std::regex_match(header["traceId"].asString(), std::regex("[0-9A-F]{32}")));
  // Five members are module, timestamp and traceId from the caller's header plus swVersion and
  // srcIp, so nothing else was added or left over.
  EXPECT_EQ(header.getMemberNames().size(), 5u);
  const Json::Value second = Payload(frames[1]);
  EXPECT_TRUE(second["body"].isArray());
  // The traceId belongs to a record, not to the login or the main type: two records sent under one
  // login carry different ones.
  EXPECT_NE(second["header"]["traceId"].asString(), header["traceId"].asString());

  EXPECT_EQ(stats->Logout(7), 0);
  // Type 7 was the only one logged in, so its logout ends the shared login state and the worker
  // too.
  EXPECT_EQ(LumoraSkyWatchImp::SelfLoginState(), 0);
  EXPECT_FALSE(stats->WorkerRunning());
}

TEST_F(SkyWatchTransport, RefusedRecordIsRetriedWithItsSerialTraceAndTimeThenNeverAgain) {
  Peers peers;
  // The refusal is set for main type 7 before the login, so the very first attempt at the record
  // is already answered with 500.
  peers.server.SetRequestResultFor(7, 500);
  stats->SetModuleHeaderParams(7, kHeader);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  ASSERT_EQ(stats->SendData(7, 1, R"({"n":1})", false), 0);
  // Three frames mean the first attempt and at least two retries; only then does the server begin
  // to accept.
  ASSERT_TRUE(WaitUntil([&] { return FramesOf(peers.server, 7).size() >= 3; }, 10s));
  peers.server.SetRequestResultFor(7, 200);
  ASSERT_TRUE(WaitDrained(1));

  // A marker record confirmed after the first shows the first is not resent.
  ASSERT_EQ(stats->SendData(7, 2, R"({"n":2})", false), 0);
  // The count runs over the whole test: 1 for the refused record once it was accepted, 2 with the
  // marker.
  ASSERT_TRUE(WaitDrained(2));
  ASSERT_TRUE(WaitUntil([&] { return FramesOf(peers.server, 7).back().sub_type == 2; }, 5s));
  const auto frames = FramesOf(peers.server, 7);
  // Retries reuse the serial, so however many frames arrived, the two records give just two
  // distinct serials.
  ASSERT_EQ(SerialsOf(frames).size(), 2u);
  const Json::Value original = Payload(frames[0]);
  size_t attempts = 0;
  for (const auto& f : frames) {
    // The marker's frame has a serial of its own and is skipped, which leaves the attempts of the
    // first record to be compared with its first frame.
    if (f.serial != frames[0].serial) continue;
    ++attempts;
    const Json::Value doc = Payload(f);
    EXPECT_EQ(doc["header"]["traceId"], original["header"]["traceId"]);
    EXPECT_EQ(doc["header"]["timestamp"], original["header"]["timestamp"]);
  }
  EXPECT_GE(attempts, 3u);
  EXPECT_EQ(frames.back().sub_type, 2u);
  EXPECT_EQ(CountSerial(frames, frames.back().serial), 1u);
  EXPECT_EQ(stats->Logout(7), 0);
}

TEST_F(SkyWatchTransport, LateAnswersLeaveOneDeliveryPerRecord) {
  Peers peers;
  stats->SetModuleHeaderParams(7, kHeader);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  // Answers later than the client's 5 s request time-out: each record times
  // out, is sent again, and the late answer of the first attempt confirms it.
  qv::test_support::FaultPlan late;
  late.reply_delay_ms = 6000;
  // The plan is set on the connection only after the login has gone through, so the login's own
  // answer is not delayed.
  ASSERT_TRUE(peers.server.SetFaults(peers.server.LatestConnection(), late));
  constexpr int kRecords = 3;
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(stats->SendData(7, i, R"({"late":true})", false), 0);
  // More than three frames for three records show that at least one of them timed out and was sent
  // again.
  ASSERT_TRUE(WaitUntil([&] { return FramesOf(peers.server, 7).size() > kRecords; }, 20s));
  // Clearing the delay lets later attempts and the marker be answered at once.
  ASSERT_TRUE(peers.server.SetFaults(peers.server.LatestConnection(), qv::test_support::FaultPlan{}));
  ASSERT_TRUE(WaitDrained(3, 30s));

  const size_t before = FramesOf(peers.server, 7).size();
  ASSERT_EQ(stats->SendData(7, 9, R"({"marker":true})", false), 0);
  ASSERT_TRUE(WaitDrained(4));
  // Exactly one more frame than before is expected: a record resent after its confirmation would
  // push the number past before + 1.
  ASSERT_TRUE(WaitUntil([&] { return FramesOf(peers.server, 7).size() == before + 1; }, 5s));
  const auto frames = FramesOf(peers.server, 7);
  // Duplicates from the time-outs share their record's serial, so the distinct serials are the
  // three records and the marker.
  EXPECT_EQ(SerialsOf(frames).size(), static_cast<size_t>(kRecords + 1));
  EXPECT_EQ(frames.back().sub_type, 9u);
  EXPECT_EQ(stats->Logout(7), 0);
}

TEST_F(SkyWatchTransport, RecordsWaitThroughAClosedConnectionAndAStoppedServer) {
  Peers peers;
  stats->SetModuleHeaderParams(7, kHeader);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  ASSERT_EQ(stats->SendData(7, 0, R"({"phase":0})", false), 0);
  ASSERT_TRUE(WaitDrained(1));

  // The server closes the connection on the next frame it gets.
  qv::test_support::FaultPlan closing;
  closing.close_after_frames = 1;
  ASSERT_TRUE(peers.server.SetFaults(peers.server.LatestConnection(), closing));
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(stats->SendData(7, i, R"({"phase":1})", false), 0);
  // Four is the record of phase 0 plus the three sent into the closing connection; the longer
  // limit leaves time for reconnecting and sending again.
  ASSERT_TRUE(WaitDrained(4, 40s));

  // The server goes away altogether (connections refused), then comes back
  // on the same port.
  const uint16_t port = peers.server.port();
  const size_t first_server = SerialsOf(FramesOf(peers.server, 7)).size();
  // The serials are copied before the server stops, as the second server has a list of its own
  // that starts empty.
  std::set<uint32_t> delivered = SerialsOf(FramesOf(peers.server, 7));
  peers.server.Stop();
  for (int i = 4; i <= 6; ++i) ASSERT_EQ(stats->SendData(7, i, R"({"phase":2})", false), 0);
  // Waiting until the state leaves 1 makes sure the client has noticed the loss before a server
  // listens on the port again.
  ASSERT_TRUE(WaitUntil([&] { return LumoraSkyWatchImp::SelfLoginState() != 1; }, 10s));
  AccessServer again;
  ASSERT_TRUE(again.Start(port));
  ASSERT_TRUE(WaitDrained(7, 60s));
  // The set merges both servers' serials, so a record seen by both counts once: 4 from the first
  // and 3 from the second make the 7 expected.
  for (uint32_t s : SerialsOf(FramesOf(again, 7))) delivered.insert(s);
  EXPECT_EQ(first_server, 4u);
  EXPECT_EQ(delivered.size(), 7u);  // count sent = count received
  EXPECT_EQ(stats->Logout(7), 0);
}

TEST_F(SkyWatchTransport, SeveralMainTypesTravelTogether) {
  Peers peers;
  for (int type : {7, 8, 9}) stats->SetModuleHeaderParams(type, kHeader);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  // The result for a second and third type says the path already runs, yet the type is registered
  // all the same, as the login count of 3 shows.
  EXPECT_EQ(Login(peers, 8), qv_sky_watch::STATS_ERR_ALREADY_STARTED);
  EXPECT_EQ(Login(peers, 9), qv_sky_watch::STATS_ERR_ALREADY_STARTED);
  EXPECT_EQ(stats->LoginCount(), 3);
  for (int i = 0; i < 3; ++i) {
    for (int type : {7, 8, 9}) ASSERT_EQ(stats->SendData(type, i, R"({"k":1})", false), 0);
  }
  ASSERT_TRUE(WaitDrained(9));
  // Three records for each of three types make the 9 awaited above; counting serials instead of
  // frames keeps a resend from spoiling the check.
  for (uint32_t type : {7u, 8u, 9u}) EXPECT_EQ(SerialsOf(FramesOf(peers.server, type)).size(), 3u) << type;

  // Logging out one type keeps the path for the others.
  EXPECT_EQ(stats->Logout(8), 0);
  EXPECT_TRUE(stats->WorkerRunning());
  ASSERT_EQ(stats->SendData(9, 5, R"({"k":2})", false), 0);
  ASSERT_TRUE(WaitDrained(10));
  // Type 9 had three records and got one more after type 8 left, hence 4.
  EXPECT_EQ(SerialsOf(FramesOf(peers.server, 9)).size(), 4u);
  EXPECT_EQ(stats->Logout(7), 0);
  EXPECT_EQ(stats->Logout(9), 0);
  EXPECT_EQ(stats->LoginCount(), 0);
  // The worker ends only with the last type: it still ran after type 8 logged out, and stops once
  // 7 and 9 have gone as well.
  EXPECT_FALSE(stats->WorkerRunning());
  EXPECT_EQ(LumoraSkyWatchImp::SelfLoginState(), 0);
}

// Main type 8 logs out while its records wait for late answers, the others
// stay in: the answers that come after the Logout still confirm, so 8's next
// Login sends none of them again.
TEST_F(SkyWatchTransport, AnswersAfterALogoutThatIsNotTheLastStillConfirm) {
  Peers peers;
  for (int type : {7, 8, 9}) stats->SetModuleHeaderParams(type, kHeader);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  ASSERT_EQ(Login(peers, 8), qv_sky_watch::STATS_ERR_ALREADY_STARTED);
  ASSERT_EQ(Login(peers, 9), qv_sky_watch::STATS_ERR_ALREADY_STARTED);
  qv::test_support::FaultPlan late;
  late.reply_delay_ms = 1500;
  ASSERT_TRUE(peers.server.SetFaults(peers.server.LatestConnection(), late));
  constexpr int kRecords = 6;
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(stats->SendData(8, i, R"({"late":8})", false), 0);
  ASSERT_TRUE(WaitUntil([&] { return stats->PendingCount() == kRecords && stats->QueuedCount() == 0; }, 10s));
  EXPECT_EQ(stats->DeliveredCount(), 0u);

  ASSERT_EQ(stats->Logout(8), 0);
  for (int type : {7, 9}) ASSERT_EQ(stats->SendData(type, 0, R"({"still":"in"})", false), 0);
  EXPECT_TRUE(WaitDelivered(kRecords + 2, 20s)) << "delivered " << stats->DeliveredCount();
  EXPECT_EQ(stats->PendingCount(), 0u);

  ASSERT_TRUE(peers.server.SetFaults(peers.server.LatestConnection(), qv::test_support::FaultPlan{}));
  ASSERT_EQ(Login(peers, 8), qv_sky_watch::STATS_ERR_ALREADY_STARTED);
  stats->SetModuleHeaderParams(8, kHeader);
  ASSERT_EQ(stats->SendData(8, 99, R"({"marker":8})", false), 0);
  ASSERT_TRUE(WaitDrained(kRecords + 3));
  const auto frames = FramesOf(peers.server, 8);
  EXPECT_EQ(frames.size(), static_cast<size_t>(kRecords + 1));
  for (uint32_t serial : SerialsOf(frames)) EXPECT_EQ(CountSerial(frames, serial), 1u) << serial;
  EXPECT_EQ(stats->Logout(7), 0);
  EXPECT_EQ(stats->Logout(8), 0);
  EXPECT_EQ(stats->Logout(9), 0);
  EXPECT_FALSE(stats->WorkerRunning());
}

TEST_F(SkyWatchTransport, LastLogoutCountsTheRecordsItDrops) {
  Peers peers;
  qv::test_support::FaultPlan silent;
  silent.never_reply = true;
  stats->SetModuleHeaderParams(7, kHeader);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  ASSERT_TRUE(peers.server.SetFaults(peers.server.LatestConnection(), silent));
  ASSERT_EQ(stats->SendData(7, 0, R"({"n":0})", false), 0);
  ASSERT_TRUE(WaitUntil([&] { return stats->PendingCount() == 1; }, 10s));
  stats->SetModuleHeaderParams(8, kHeader);
  ASSERT_EQ(stats->SendData(8, 0, R"({"n":1})", false), 0);  // type 8 never logs in
  ASSERT_TRUE(WaitUntil([&] { return stats->SetAsideCount() == 1; }, 5s));  // waits apart
  qv::test_support::LogCapture log(qv_sky_watch::kSkyWatchLogger);
  EXPECT_EQ(stats->Logout(7), 0);
  EXPECT_EQ(stats->PendingCount(), 0u);
  EXPECT_EQ(stats->QueuedCount(), 0u);
  EXPECT_TRUE(log.Contains("StopStats: dropped 2 records not yet delivered")) << log.Text();
}

TEST_F(SkyWatchTransport, AHeaderThatIsNoObjectFailsThatSendOnlyAndTheWorkerGoesOn) {
  Peers peers;
  // Queued without a header: it takes the main type's header when it is sent.
  ASSERT_EQ(stats->SendData(7, 0, R"({"n":0})", false), 0);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  stats->SetModuleHeaderParams(7, R"(["not","an","object"])");
  LogCapture log(qv_sky_watch::kSkyWatchLogger);
  // Several passes go by, each failing with the JSON code; nothing is sent.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("not sent, ret:-174007, queued again") >= 3; }, 10s)) << log.Text();
  EXPECT_TRUE(FramesOf(peers.server, 7).empty());
  EXPECT_TRUE(stats->WorkerRunning());
  stats->SetModuleHeaderParams(7, kHeader);
  // No new SendData is made: the record queued at the start is delivered as soon as the header is
  // an object again.
  ASSERT_TRUE(WaitDrained(1));
  EXPECT_EQ(FramesOf(peers.server, 7).size(), 1u);
  EXPECT_EQ(stats->Logout(7), 0);
}

TEST_F(SkyWatchTransport, AFullBufferIsAResultNotAnException) {
  stats->SetTransportBufferMax(4);
  LogCapture log(qv_sky_watch::kSkyWatchLogger);
  // No type is logged in, so nothing leaves the queue. With a maximum of 4 the fifth record is
  // still taken; the sixth is refused, when the queue already holds 5.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(stats->SendData(7, i, R"({"n":1})", false), 0) << i;
  EXPECT_EQ(stats->SendData(7, 5, R"({"n":1})", false), qv_sky_watch::STATS_ERR_BUFFER_FULL);
  EXPECT_EQ(stats->QueuedCount(), 5u);
  EXPECT_TRUE(log.Contains("CEventBuffer size Exceed max buffer."));
  EXPECT_EQ(stats->SendData(7, 6, R"({"n":1})", true), 0);  // the other path has its own
}

// Against a full buffer every caller still gets its refusal as the result,
// but the log says so only within a budget a second; the refusals beyond it
// are counted in "N lines suppressed" lines (the last one when the instance
// goes), so that the lines and the counts add up to every refusal.
TEST_F(SkyWatchTransport, RefusalsOfAFullBufferAreLoggedWithinABudget) {
  stats->SetTransportBufferMax(4);
  LogCapture log(qv_sky_watch::kSkyWatchLogger);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(stats->SendData(7, i, R"({"n":1})", false), 0) << i;
  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int ret = stats->SendData(7, t, R"({"n":2})", false);
        ++(ret == qv_sky_watch::STATS_ERR_BUFFER_FULL ? refused : other);
      }
    });
  }
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(refused.load(), kThreads * kCalls);
  EXPECT_EQ(other.load(), 0);
  // Main type 7 has no module header here: each call also writes that line,
  // within the same budget.
  const size_t written =
      log.Count("CEventBuffer size Exceed max buffer.") + log.Count("mainType not exist mainTypeHeaderMap_");
  // A budget's second starts at its first line: the calls spanned at most
  // this many of them.
  const size_t seconds_spanned = static_cast<size_t>(seconds) + 1;
  EXPECT_GE(written, 1u);
  EXPECT_LE(written, qv_sky_watch::kRefusalLinesPerSecond * seconds_spanned) << seconds << " s";

  TearDown();
  const std::regex summary(R"(SendStatsData: (\d+) lines suppressed)");
  uint64_t suppressed = 0;
  for (const std::string& line : log.Lines()) {
    std::smatch m;
    if (std::regex_search(line, m, summary)) suppressed += std::stoull(m[1].str());
  }
  EXPECT_EQ(written + suppressed, static_cast<uint64_t>(5 + 2 * kThreads * kCalls));
}

// A record nested deeper than any reader should follow is refused as not
// JSON, not reported as some other failure.
TEST_F(SkyWatchTransport, DeeplyNestedRecordIsRefusedAsNotJson) {
  Peers peers;
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  // Every bracket is closed, so the text is well formed and only its depth of 1100 can be the
  // cause of the refusal; jsoncpp's default depth limit is 1000.
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  EXPECT_EQ(stats->SendData(7, 1, deep.c_str(), false), qv_sky_watch::STATS_ERR_JSON);
  // The same depth without closing brackets must give the same code, whichever of the two faults
  // the parser meets first.
  EXPECT_EQ(stats->SendData(7, 1, std::string(1100, '[').c_str(), false), qv_sky_watch::STATS_ERR_JSON);
}

// Records of a main type that has logged out wait for its next login without
// holding up the records of the types still logged in: those leave at one a
// pass as if nothing waited. (Counted in worker passes, not in time.)
TEST_F(SkyWatchTransport, RecordsOfALoggedOutTypeWaitApartForItsNextLogin) {
  Peers peers;
  stats->SetModuleHeaderParams(7, kHeader);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  ASSERT_EQ(Login(peers, 8), qv_sky_watch::STATS_ERR_ALREADY_STARTED);
  ASSERT_EQ(stats->Logout(8), 0);
  stats->SetModuleHeaderParams(8, kHeader);
  constexpr int kWaiting = 60;
  for (int i = 0; i < kWaiting; ++i) ASSERT_EQ(stats->SendData(8, i, R"({"type":8})", false), 0);

  constexpr size_t kSent = 5;
  const uint64_t passes = stats->WorkerPasses();
  for (size_t i = 0; i < kSent; ++i) ASSERT_EQ(stats->SendData(7, static_cast<int>(i), R"({"type":7})", false), 0);
  ASSERT_TRUE(WaitUntil([&] { return FramesOf(peers.server, 7).size() >= kSent; }, 30s));
  // One pass a record, and a pass or two of slack for the moment of reading.
  EXPECT_LE(stats->WorkerPasses() - passes, kSent + 2);
  EXPECT_TRUE(FramesOf(peers.server, 8).empty());
  EXPECT_EQ(stats->SetAsideCount(), static_cast<size_t>(kWaiting));

  // Logged in again, the type's records leave, each once.
  ASSERT_EQ(Login(peers, 8), qv_sky_watch::STATS_ERR_ALREADY_STARTED);
  ASSERT_TRUE(WaitDrained(kSent + kWaiting, 30s));
  const auto frames = FramesOf(peers.server, 8);
  EXPECT_EQ(SerialsOf(frames).size(), static_cast<size_t>(kWaiting));
  EXPECT_EQ(frames.size(), static_cast<size_t>(kWaiting));
  EXPECT_EQ(stats->SetAsideCount(), 0u);
  EXPECT_EQ(stats->Logout(8), 0);
  EXPECT_EQ(stats->Logout(7), 0);
}
