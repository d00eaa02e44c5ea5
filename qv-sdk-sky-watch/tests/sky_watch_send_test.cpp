// What SendData takes and refuses, and what it fixes in a record when it
// runs: the texts it accepts as one JSON document, the main types each path
// can carry, records too large for a frame, and the module header a record
// keeps.
#include <chrono>
#include <iterator>
#include <regex>

#include "sky_watch_fixture.h"

using namespace sw_test;
using SkyWatchSend = SkyWatchTest;
using qv::test_support::LogCapture;

// A text of more than one document (or with words after one) is refused as
// a whole, so that nothing of it is silently left out; blanks and comments
// after the document are no second document.
TEST_F(SkyWatchSend, OnlyATextOfExactlyOneDocumentIsARecord) {
  stats->SetModuleHeaderParams(7, kHeader);
  struct Case {
    const char* data;
    int expected;
  } cases[] = {
      {R"({"i":13}{"i":14})", qv_sky_watch::STATS_ERR_JSON},
      {R"({"i":12} xyz)", qv_sky_watch::STATS_ERR_JSON},
      {R"([1],[2])", qv_sky_watch::STATS_ERR_JSON},
      {"1 2", qv_sky_watch::STATS_ERR_JSON},
      {"{\"i\":15}  \n\t\r\n", 0},
      {"{\"i\":16} // the last one", 0},
  };
  uint32_t queued = 0;
  for (const auto& c : cases) {
    for (bool http : {false, true}) {
      EXPECT_EQ(stats->SendData(7, 0, c.data, http), c.expected) << c.data << " https:" << http;
      queued += c.expected == 0;
    }
  }
  EXPECT_EQ(stats->QueuedCount() + stats->HttpQueuedCount(), queued);
}

// Every kind of call SendData refuses writes its error line within the
// refusal budget: a host's flood of bad calls is counted, not written line
// by line (an error line makes its caller wait for the log file).
TEST_F(SkyWatchSend, AFloodOfRefusedCallsIsLoggedWithinTheBudget) {
  stats->SetModuleHeaderParams(7, kHeader);
  LogCapture log(qv_sky_watch::kSkyWatchLogger);
  struct Case {
    int main_type;
    const char* data;
    const char* line;
  } cases[] = {
      {7, "", "data is empty"},
      {7, "not json", "data is not json"},
      {10, R"({"a":1})", "cannot carry records"},
  };
  constexpr int kCalls = 500;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    for (const Case& c : cases) EXPECT_NE(stats->SendData(c.main_type, 0, c.data, false), 0);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t written = 0;
  for (const Case& c : cases) written += log.Count(c.line);
  EXPECT_GE(written, 1u);
  EXPECT_LE(written, qv_sky_watch::kRefusalLinesPerSecond * (static_cast<size_t>(seconds) + 1)) << seconds << " s";
  TearDown();
  const std::regex summary(R"(SendStatsData: (\d+) lines suppressed)");
  uint64_t suppressed = 0;
  for (const std::string& line : log.Lines()) {
    std::smatch m;
    if (std::regex_search(line, m, summary)) suppressed += std::stoull(m[1].str());
  }
  EXPECT_EQ(written + suppressed, static_cast<uint64_t>(kCalls) * std::size(cases));
}

// A module header is checked for every record by its text: one that turns
// into a text that is no object refuses the records after it, and a sound
// one lets them in again.
TEST_F(SkyWatchSend, EachRecordMeetsTheHeaderItsTypeHasNow) {
  struct Step {
    const char* header;
    int expected;
  } steps[] = {
      {kHeader, 0},
      {"[1,2]", qv_sky_watch::STATS_ERR_JSON},
      {R"({"module":"m7"} x)", qv_sky_watch::STATS_ERR_JSON},
      {R"({"module":"other"})", 0},
      {kHeader, 0},
  };
  for (const auto& step : steps) {
    stats->SetModuleHeaderParams(7, step.header);
    for (bool http : {false, true}) {
      EXPECT_EQ(stats->SendData(7, 0, R"({"n":1})", http), step.expected) << step.header << " https:" << http;
    }
  }
}

// The range check on main types keeps the transport path from circling
// records it can never route; the HTTPS path carries the main type only as
// a field of the document, so it takes any.
TEST_F(SkyWatchSend, HttpsTakesMainTypesTheTransportPathCannotRoute) {
  qv::test_support::TrustTestCa();
  ApiGateway gateway(Tls());
  ASSERT_TRUE(gateway.Start());
  const int types[] = {2000, 10, 11, 998, 999, 1024, -1};
  for (int type : types) {
    stats->SetModuleHeaderParams(type, kHeader);
    EXPECT_EQ(stats->SendData(type, 1, R"({"t":1})", false), qv_sky_watch::STATS_ERR_INVALID_MAIN_TYPE) << type;
    EXPECT_EQ(stats->SendData(type, 1, R"({"t":1})", true), 0) << type;
  }
  EXPECT_EQ(stats->QueuedCount(), 0u);
  ASSERT_EQ(StartHttps(gateway.BaseUrl()), 0);
  ASSERT_TRUE(WaitHttpDelivered(std::size(types)));
  const auto uploads = gateway.UploadRecords();
  ASSERT_EQ(uploads.size(), std::size(types));
  for (size_t i = 0; i < uploads.size(); ++i) {
    Json::Value doc;
    ASSERT_TRUE(ParseJson(uploads[i].body, &doc)) << uploads[i].body;
    EXPECT_EQ(doc["mainType"].asInt(), types[i]);
    EXPECT_EQ(doc["subType"].asInt(), 1);
  }
  EXPECT_EQ(stats->StopStatsHttps(7), 0);
}

// Frames stop at 16 MiB. A record that cannot fit one is refused by SendData
// when that is plain (compression off, the text alone too large), and
// otherwise dropped at its one attempt with an error line; it is never tried
// again and again. Compressed below the limit, a large record goes.
TEST_F(SkyWatchSend, ARecordTooLargeForAFrameIsRefusedOrDroppedOnceNeverRetried) {
  constexpr size_t kFrameMax = 16u * 1024 * 1024;
  auto record = [](size_t size) {
    const std::string head = R"({"big":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const std::string too_large = record(17u * 1024 * 1024);
  const std::string just_below = record(kFrameMax - 16);  // its payload is above the limit
  Peers peers;
  stats->SetModuleHeaderParams(7, kHeader);
  LogCapture log(qv_sky_watch::kSkyWatchLogger);

  stats->SetSdkConfig(R"({"enableCompress":false})");
  EXPECT_EQ(stats->SendData(7, 0, too_large.c_str(), false), qv_sky_watch::STATS_ERR_DATA_TOO_LARGE);
  EXPECT_EQ(stats->QueuedCount(), 0u);
  stats->SetSdkConfig(R"({"enableCompress":true})");
  ASSERT_EQ(stats->SendData(7, 1, too_large.c_str(), false), 0);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  ASSERT_TRUE(WaitDrained(1, 30s));
  const auto frames = FramesOf(peers.server, 7);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].compressed);

  stats->SetSdkConfig(R"({"enableCompress":false})");
  ASSERT_EQ(stats->SendData(7, 2, just_below.c_str(), false), 0);
  ASSERT_EQ(stats->SendData(7, 3, R"({"after":1})", false), 0);
  ASSERT_TRUE(WaitDrained(2, 30s));
  // A marker behind a retry, if there were one.
  ASSERT_EQ(stats->SendData(7, 4, R"({"after":2})", false), 0);
  ASSERT_TRUE(WaitDrained(3, 30s));
  size_t attempts = 0;  // hand-overs the client refused as unencodable
  for (const auto& line : log.Lines()) {
    attempts += line.find("SendStatsDataInter: header data:") != std::string::npos &&
                line.find("ret:-174005") != std::string::npos;
  }
  EXPECT_EQ(attempts, 1u);
  EXPECT_EQ(log.Count("SendStatsData: dropped 1 record (it cannot fit a frame"), 1u);
  EXPECT_EQ(FramesOf(peers.server, 7).size(), 3u);
  EXPECT_EQ(stats->PendingCount(), 0u);
  EXPECT_EQ(stats->QueuedCount(), 0u);
  EXPECT_EQ(stats->Logout(7), 0);
}

// A record keeps the module header its main type had when SendData ran,
// on both paths, whatever header the main type has when it is sent.
TEST_F(SkyWatchSend, ARecordKeepsTheHeaderItsTypeHadWhenSendDataRan) {
  qv::test_support::TrustTestCa();
  ApiGateway gateway(Tls());
  ASSERT_TRUE(gateway.Start());
  Peers peers;
  stats->SetModuleHeaderParams(7, R"({"module":"then"})");
  for (bool http : {false, true}) ASSERT_EQ(stats->SendData(7, 1, R"({"n":1})", http), 0);
  stats->SetModuleHeaderParams(7, R"({"module":"now"})");
  for (bool http : {false, true}) ASSERT_EQ(stats->SendData(7, 2, R"({"n":2})", http), 0);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  ASSERT_EQ(StartHttps(gateway.BaseUrl()), 0);
  ASSERT_TRUE(WaitDrained(2));
  ASSERT_TRUE(WaitHttpDelivered(2));

  const auto frames = FramesOf(peers.server, 7);
  const auto uploads = gateway.UploadRecords();
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(uploads.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const char* expected = i == 0 ? "then" : "now";
    Json::Value frame, upload;
    ASSERT_TRUE(ParseJson(frames[i].data, &frame));
    ASSERT_TRUE(ParseJson(uploads[i].body, &upload));
    EXPECT_EQ(frame["header"]["module"].asString(), expected) << frames[i].data;
    EXPECT_EQ(upload["data"]["header"]["module"].asString(), expected) << uploads[i].body;
  }
  EXPECT_EQ(stats->StopStatsHttps(7), 0);
  EXPECT_EQ(stats->Logout(7), 0);
}
