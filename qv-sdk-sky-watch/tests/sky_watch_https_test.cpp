// The HTTPS path against the loopback TLS gateway: the upload request, the
// reading of every kind of reply, certificate checks, start/stop counting.
#include <regex>

#include "sky_watch_fixture.h"

using namespace sw_test;
using qv::test_support::CertKind;
using qv::test_support::GatewayOptions;
using qv::test_support::LogCapture;
using qv::test_support::Reply;
using qv::test_support::UploadRecord;

namespace {

class SkyWatchHttps : public SkyWatchTest {
 protected:
  void SetUp() override {
    // The test CA is trusted before the base class fetches the instance, so it is in place before
    // any test can start an upload over TLS.
    qv::test_support::TrustTestCa();
    SkyWatchTest::SetUp();
  }
};

// The ASSERT macros need a void function, so a body that does not parse is recorded with EXPECT
// and its text, and the caller goes on with whatever doc then holds.
Json::Value Document(const UploadRecord& u) {
  Json::Value doc;
  EXPECT_TRUE(ParseJson(u.body, &doc)) << u.body;
  return doc;
}

}  // namespace

TEST_F(SkyWatchHttps, UploadCarriesTheDocumentItsHeadersAndAnEscapedUrl) {
  ApiGateway gateway(Tls());
  ASSERT_TRUE(gateway.Start());
  // The old traceId and timestamp are planted here so that the checks below can tell that the
  // library puts its own values over the host's, while module passes through unchanged.
  stats->SetModuleHeaderParams(7, R"({"module":"m7","traceId":"old","timestamp":"old"})");
  ASSERT_EQ(StartHttps(gateway.BaseUrl(), 7, "a&b/c d%", "s#?&x"), 0);
  ASSERT_EQ(stats->SendData(7, 0, R"({"v":1})", true), 0);
  ASSERT_EQ(stats->SendData(7, 3, "[1,2]", true), 0);
  // Waiting for two confirmations, not just two arrivals, means neither record is still due for
  // another attempt, so the exact count of uploads below is stable.
  ASSERT_TRUE(WaitHttpDelivered(2));

  const auto uploads = gateway.UploadRecords();
  const auto requests = gateway.Requests();
  ASSERT_EQ(uploads.size(), 2u);
  // Each reserved character of the app id is escaped on its own: & gives %26, / gives %2F, the
  // space gives %20 and % gives %25. An unescaped / or & would change the path or the query. The
  // same escaped forms are expected in the app id and sig fields below, while the authorization
  // goes out as given.
  EXPECT_EQ(uploads[0].target, "/v1/lumora/appkey/a%26b%2Fc%20d%25/skywatch/data/input?sig=s%23%3F%26x");
  EXPECT_EQ(uploads[0].app_id, "a%26b%2Fc%20d%25");
  EXPECT_EQ(uploads[0].sig, "s%23%3F%26x");
  EXPECT_EQ(uploads[0].authorization.value_or(""), kAuth);
  EXPECT_TRUE(std::regex_match(uploads[0].trace_id.value_or(""), std::regex("[0-9A-F]{32}")));
  EXPECT_NE(uploads[0].trace_id, uploads[1].trace_id);
  // The count catches a second Content-Type line, which a look at the value alone could miss.
  EXPECT_EQ(requests[0].HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(requests[0].Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(requests[0].method, "POST");
  for (const auto& r : requests) EXPECT_EQ(r.Header("Connection").value_or(""), "Keep-Alive");

  // Styled text; keys in the writer's order.
  const std::string& body = uploads[0].body;
  // The order is checked on the raw text, because a parsed Json::Value keeps its members sorted
  // and no longer shows how they were written.
  EXPECT_LT(body.find("\"data\""), body.find("\"index\""));
  EXPECT_LT(body.find("\"index\""), body.find("\"mainType\""));
  EXPECT_LT(body.find("\"mainType\""), body.find("\"subType\""));
  const Json::Value first = Document(uploads[0]);
  EXPECT_EQ(first["index"].asInt(), 7);
  EXPECT_EQ(first["mainType"].asInt(), 7);
  EXPECT_EQ(first["subType"].asInt(), 0);
  EXPECT_EQ(first["data"]["body"]["v"].asInt(), 1);
  const Json::Value& header = first["data"]["header"];
  EXPECT_EQ(header["module"].asString(), "m7");
  EXPECT_NE(header["traceId"].asString(), "old");
  EXPECT_NE(header["timestamp"].asString(), "old");
  EXPECT_EQ(header["swVersion"].asString(), "10.24.1");
  // Only the presence of srcIp is checked, as this gateway was given no source address, unlike the
  // one in Peers.
  EXPECT_TRUE(header.isMember("srcIp"));
  const Json::Value second = Document(uploads[1]);
  // The two records differ here: sub type 0 went out with index 7, its main type, and sub type 3
  // goes out with index 0.
  EXPECT_EQ(second["index"].asInt(), 0);
  EXPECT_EQ(second["subType"].asInt(), 3);
  EXPECT_TRUE(second["data"]["body"].isArray());
  EXPECT_EQ(stats->StopStatsHttps(7), 0);
}

TEST_F(SkyWatchHttps, EveryUnacceptedReplyMeansAnotherAttemptWithANewTraceId) {
  ApiGateway gateway(Tls());
  ASSERT_TRUE(gateway.Start());
  // Attempts the record must survive, in order; the one after them succeeds.
  const std::vector<Reply> refusals = [] {
    // Seven replies, each changed in one respect only. The last keeps its default body and is
    // merely late, so it tests the time-out and not the reading.
    std::vector<Reply> r(7);
    r[0].body = R"({"statusCode":1,"statusMsg":"refused"})";
    r[1].body = R"({"statusMsg":"no code"})";
    r[2].body = "<html>busy</html>";
    r[3].body = "";
    r[4].body = "[0]";
    r[5].body = R"({"statusCode":"0"})";
    r[6].delay = std::chrono::milliseconds(3500);  // later than the 3 s request time-out
    return r;
  }();
  for (const auto& r : refusals) gateway.PushReply(r);
  stats->SetModuleHeaderParams(7, kHeader);
  ASSERT_EQ(StartHttps(gateway.BaseUrl()), 0);
  ASSERT_EQ(stats->SendData(7, 0, R"({"retry":true})", true), 0);
  ASSERT_TRUE(WaitHttpDelivered(1));
  // Seven refusals and one acceptance make eight uploads. The late reply counts too, since its
  // request did reach the gateway.
  EXPECT_EQ(gateway.UploadRecords().size(), refusals.size() + 1);

  // The service's own statusCode values are read the same way.
  gateway.SetUploadStatus(std::nullopt);
  ASSERT_EQ(stats->SendData(7, 1, R"({"retry":2})", true), 0);
  // The pushed replies are used up, so the gateway's standing status now decides. With before at
  // 8, the waits are for 10 and then 12 uploads: a second upload of the same record shows that the
  // first was not taken as accepted.
  const size_t before = refusals.size() + 1;
  ASSERT_TRUE(gateway.WaitForUploads(before + 2, 10s));
  gateway.SetUploadStatus(42);
  ASSERT_TRUE(gateway.WaitForUploads(before + 4, 10s));
  gateway.SetUploadStatus(0);
  ASSERT_TRUE(WaitHttpDelivered(2));
  // A marker shows nothing is posted again after the acceptance.
  const size_t settled = gateway.UploadRecords().size();
  ASSERT_EQ(stats->SendData(7, 2, R"({"marker":true})", true), 0);
  ASSERT_TRUE(WaitHttpDelivered(3));

  const auto uploads = gateway.UploadRecords();
  EXPECT_EQ(uploads.size(), settled + 1);
  std::set<std::string> trace_ids;
  std::set<std::string> record_ids;
  // Indexes 0 to 7 are the eight attempts of the first record. Two identifiers are compared: the
  // one in the request's header changes with each attempt, while the one inside the document
  // belongs to the record and must stay the same.
  for (size_t i = 0; i <= refusals.size(); ++i) {
    trace_ids.insert(uploads[i].trace_id.value_or(""));
    record_ids.insert(Document(uploads[i])["data"]["header"]["traceId"].asString());
  }
  EXPECT_EQ(trace_ids.size(), refusals.size() + 1);  // a new X-TraceId on each attempt
  EXPECT_EQ(record_ids.size(), 1u);                  // all of one record
  // The last upload is the marker with sub type 2, so the second record was not posted again
  // behind it.
  EXPECT_EQ(Document(uploads.back())["subType"].asInt(), 2);
  EXPECT_EQ(stats->StopStatsHttps(7), 0);
}

// Only a "statusCode" that reads as the integer 0 confirms a record; every
// other code, however odd, is a refusal: the record stays and is posted again.
TEST_F(SkyWatchHttps, OnlyAStatusCodeOfZeroConfirmsWhateverElseTheCodeIs) {
  ApiGateway gateway(Tls());
  ASSERT_TRUE(gateway.Start());
  const char* refusals[] = {
      R"({"statusCode": 18446744073709551615})",  // fits only an unsigned 64-bit integer
      R"({"statusCode": 9223372036854775808})",
      R"({"statusCode": -9223372036854775808})",
      R"({"statusCode": -1})",
      R"({"statusCode": 0.5})",
      R"({"statusCode": 1e300})",
      R"({"statusCode": "0"})",
      R"({"statusCode": false})",
      R"({"statusCode": true})",
      R"({"statusCode": null})",
      R"({"statusCode": [0]})",
      R"({"statusCode": {"value": 0}})",
      R"({"status": 0})",
      R"({"statusCode": 0} {"statusCode": 1})",
  };
  // Each attempt uses up one pushed reply. The 14 refusals are therefore followed by a 15th
  // attempt, which gets the gateway's ordinary answer and is accepted.
  for (const char* body : refusals) {
    Reply r;
    r.body = body;
    gateway.PushReply(r);
  }
  LogCapture log(qv_sky_watch::kSkyWatchLogger);
  stats->SetModuleHeaderParams(7, kHeader);
  ASSERT_EQ(StartHttps(gateway.BaseUrl()), 0);
  ASSERT_EQ(stats->SendData(7, 0, R"({"odd":"codes"})", true), 0);
  // The default 20 s must cover all 15 attempts, so a longer list of refusals may need a longer
  // wait.
  ASSERT_TRUE(WaitHttpDelivered(1)) << log.Text();

  const auto uploads = gateway.UploadRecords();
  EXPECT_EQ(uploads.size(), std::size(refusals) + 1);
  std::set<std::string> record_ids;
  for (const auto& u : uploads) record_ids.insert(Document(u)["data"]["header"]["traceId"].asString());
  EXPECT_EQ(record_ids.size(), 1u);  // all of one record, never lost
  EXPECT_EQ(stats->HttpQueuedCount(), 0u);
  // An exception while reading a reply could also end in another attempt, and the upload count
  // would look the same. The log is what tells a code that was read and refused from one that
  // threw.
  EXPECT_FALSE(log.Contains("pass failed")) << log.Text();
  EXPECT_FALSE(log.Contains("attempt failed")) << log.Text();  // read, not thrown at
  EXPECT_EQ(stats->StopStatsHttps(7), 0);
}

TEST_F(SkyWatchHttps, ACertificateForAnotherHostIsRefused) {
  ApiGateway gateway(Tls(CertKind::kWrongName));
  ASSERT_TRUE(gateway.Start());
  LogCapture conference(qv_sky_watch::kConferenceLogger);
  stats->SetModuleHeaderParams(7, kHeader);
  ASSERT_EQ(StartHttps(gateway.BaseUrl()), 0);
  ASSERT_EQ(stats->SendData(7, 0, R"({"secret":"stays home"})", true), 0);
  // Two errors show that the library tried, failed and tried again. Checking after the first alone
  // would not show that the record is held back on later attempts.
  ASSERT_TRUE(WaitUntil([&] { return conference.Count("GetSdkInfo Error: GetSig GetValue not json") >= 2; }, 15s));
  EXPECT_TRUE(gateway.UploadRecords().empty());
  EXPECT_EQ(stats->HttpQueuedCount(), 1u);
  // This capture starts only now because it is needed just for the line that the stop writes about
  // the record it drops.
  LogCapture log(qv_sky_watch::kSkyWatchLogger);
  EXPECT_EQ(stats->StopStatsHttps(7), 0);
  EXPECT_EQ(stats->HttpQueuedCount(), 0u);
  EXPECT_TRUE(log.Contains("StopStatsHttps: dropped 1 records not yet delivered")) << log.Text();
}

TEST_F(SkyWatchHttps, StartsAndStopsAreCounted) {
  ApiGateway gateway(Tls());
  ASSERT_TRUE(gateway.Start());
  stats->SetModuleHeaderParams(7, kHeader);
  // A start without a gateway counts but sends nothing.
  ASSERT_EQ(StartHttps(""), 0);
  EXPECT_FALSE(stats->HttpWorkerRunning());
  // No worker runs yet, so this record waits in the queue until the next start, the first with a
  // gateway, brings one up.
  ASSERT_EQ(stats->SendData(7, 0, R"({"early":true})", true), 0);
  ASSERT_EQ(StartHttps(gateway.BaseUrl()), 0);
  EXPECT_EQ(stats->HttpStartCount(), 2);
  ASSERT_TRUE(gateway.WaitForUploads(1, 10s));

  // The count goes from 2 to 1 here and the worker stays, then to 0 at the second stop, which ends
  // it. A third stop is not ignored but takes the count to -1.
  EXPECT_EQ(stats->StopStatsHttps(7), 0);
  EXPECT_TRUE(stats->HttpWorkerRunning());
  EXPECT_FALSE(stats->HttpStopped());
  EXPECT_EQ(stats->StopStatsHttps(7), 0);
  EXPECT_FALSE(stats->HttpWorkerRunning());
  EXPECT_TRUE(stats->HttpStopped());
  EXPECT_EQ(stats->StopStatsHttps(7), 0);
  EXPECT_EQ(stats->HttpStartCount(), -1);

  // Records put while stopped go with the next start's new worker.
  ASSERT_EQ(stats->SendData(7, 1, R"({"between":true})", true), 0);
  ASSERT_EQ(StartHttps(gateway.BaseUrl()), 0);  // -1 + 1: the path runs again at 0
  EXPECT_TRUE(stats->HttpWorkerRunning());
  ASSERT_TRUE(gateway.WaitForUploads(2, 10s));
  EXPECT_EQ(Document(gateway.UploadRecords()[1])["subType"].asInt(), 1);
  // The worker ran with the count at 0, so a single stop ends it again.
  EXPECT_EQ(stats->StopStatsHttps(7), 0);
  EXPECT_FALSE(stats->HttpWorkerRunning());
}

TEST_F(SkyWatchHttps, AnAuthorizationWithALineBreakIsNeverSent) {
  ApiGateway gateway(Tls());
  ASSERT_TRUE(gateway.Start());
  LogCapture log(qv_sky_watch::kSkyWatchLogger);
  stats->SetModuleHeaderParams(7, kHeader);
  ASSERT_EQ(StartHttps(gateway.BaseUrl(), 7, "app1", kSig, "AUTH\r\nX-Injected: 1"), 0);
  ASSERT_EQ(stats->SendData(7, 0, R"({"n":1})", true), 0);
  // The 19 is the length of the whole value: 4 for AUTH, 2 for the line break and 13 for the rest.
  // Two refusals show that the record was kept and tried again.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("httpSendData: authorization ***(19) refused") >= 2; }, 10s))
      << log.Text();
  // All requests are checked, not only uploads, so the value did not go out on any other call to
  // the gateway either.
  EXPECT_TRUE(gateway.Requests().empty());
  EXPECT_FALSE(log.Contains("X-Injected"));
  // A start with a sound value lets the record go.
  ASSERT_EQ(StartHttps(gateway.BaseUrl()), 0);
  ASSERT_TRUE(gateway.WaitForUploads(1, 10s));
  EXPECT_EQ(gateway.UploadRecords()[0].authorization.value_or(""), kAuth);
  // The refused value did not make the first start fail, so both starts counted and two stops are
  // needed.
  stats->StopStatsHttps(7);
  stats->StopStatsHttps(7);
}

TEST_F(SkyWatchHttps, StoppingHttpsLeavesTheTransportPathRunning) {
  Peers peers;
  // The login uses the plain gateway in Peers, which hands out the access server's address, while
  // the uploads go to a separate TLS gateway.
  ApiGateway tls(Tls());
  ASSERT_TRUE(tls.Start());
  stats->SetModuleHeaderParams(7, kHeader);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  ASSERT_EQ(StartHttps(tls.BaseUrl()), 0);
  ASSERT_EQ(stats->SendData(7, 0, R"({"p":"https"})", true), 0);
  ASSERT_TRUE(tls.WaitForUploads(1, 10s));
  ASSERT_EQ(stats->StopStatsHttps(7), 0);
  EXPECT_EQ(LumoraSkyWatchImp::SelfLoginState(), 1);
  ASSERT_EQ(stats->SendData(7, 1, R"({"p":"transport"})", false), 0);
  // DeliveredCount is separate from HttpDeliveredCount, so the target is 1 although two records
  // were sent in all.
  ASSERT_TRUE(WaitDrained(1));
  EXPECT_EQ(SerialsOf(FramesOf(peers.server, 7)).size(), 1u);
  EXPECT_EQ(stats->Logout(7), 0);
}
