// What SendData takes and refuses, and what it fixes in a record when it
// runs: the texts it accepts as one JSON document, the main types each path
// can carry, records too large for a frame, and the module header a record
// keeps.
#include "sky_watch_fixture.h"

using namespace sw_test;
using SkyWatchSend = SkyWatchTest;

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

// The range check on main types keeps the transport path from circling
// records it can never route; the HTTPS path carries the main type only as
// a field of the document, so it takes any.
TEST_F(SkyWatchSend, HttpsTakesMainTypesTheTransportPathCannotRoute) {
  qv::test_support::TrustTestCa();
  qv::test_support::GatewayOptions tls;
  tls.tls = true;
  ApiGateway gateway(tls);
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
