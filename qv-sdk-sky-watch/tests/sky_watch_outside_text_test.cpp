// Text from outside the library (the gateway's replies, the service's source
// address, the host's records, module headers, configuration and
// initialisation values) reaches the log files escaped and bounded: no line
// break of its own, so no forged line, and no line that outside text can make
// arbitrarily long.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sky_watch_fixture.h"

using namespace sw_test;
using SkyWatchOutsideText = SkyWatchTest;
using qv::test_support::LogCapture;

namespace {

constexpr const char* kForged = "\n[2099-01-01 00:00:00.000][sky-watch][1][error] : FORGED LINE\r\n";
// Longer than any line the library writes of its own.
constexpr size_t kLongestLine = 8192;

std::string Padded(std::string text, size_t size, char fill) {
  text.resize(size, fill);
  return text;
}

}  // namespace

TEST_F(SkyWatchOutsideText, ReachesTheLogEscapedAndBounded) {
  qv::test_support::TrustTestCa();
  char dir_template[] = "/tmp/skywatch-outside-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  qv_sky_watch::SetLogPath(dir.c_str());
  qv_sky_watch::SetLogLevel("verbose");
  LogCapture log(qv_sky_watch::kSkyWatchLogger);

  const std::string reply = Padded(std::string("{\"statusCode\": 1}") + kForged, 100029, 'r');
  const std::string record = R"({"big":")" + std::string(200000, 'x') + R"("})";
  const std::string header = R"({"module":"m7","pad":")" + std::string(100000, 'h') + R"("})";
  const std::string forged_header = std::string("{}") + kForged;
  const std::string config = Padded(std::string("{\"enableCompress\":true}") + kForged, 20000, 'c');
  const std::string value = Padded(std::string("v") + kForged, 20000, 'v');
  {
    Peers peers;
    peers.gateway.SetSourceIp(Padded(std::string("10.1.2.3") + kForged, 5000, 'i'));
    qv::test_support::ApiGateway tls(Tls());
    ASSERT_TRUE(tls.Start());
    qv::test_support::Reply odd;
    odd.body = reply;
    tls.PushReply(odd);

    stats->SetSdkConfig(config.c_str());
    stats->SetModuleHeaderParams(9, forged_header.c_str());
    stats->SetModuleHeaderParams(7, header.c_str());
    ASSERT_EQ(Login(peers, 7), 0);
    ASSERT_TRUE(WaitLoggedIn());
    ASSERT_EQ(stats->StartStatsHttps(7, tls.BaseUrl().c_str(), "app1", value.c_str(), kSig, kAuth, 1, 5,
                                     value.c_str(), value.c_str()),
              0);
    ASSERT_EQ(stats->SendData(7, 0, record.c_str(), false), 0);
    ASSERT_EQ(stats->SendData(7, 0, record.c_str(), true), 0);
    ASSERT_TRUE(WaitDelivered(1));
    ASSERT_TRUE(WaitHttpDelivered(1));
    EXPECT_EQ(tls.UploadRecords().size(), 2u);  // the odd reply was a refusal
    EXPECT_EQ(stats->StopStatsHttps(7), 0);
    EXPECT_EQ(stats->Logout(7), 0);
  }

  // The reply as the log shows it: escaped, cut, and its length given.
  bool reply_line = false;
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line.substr(0, 200);
    EXPECT_LE(line.size(), kLongestLine) << line.substr(0, 200);
    if (line.find("httpSendData: body:{\"statusCode\": 1}\\n[2099-01-01") != std::string::npos) {
      reply_line = true;
      EXPECT_NE(line.find("...(100029 bytes)"), std::string::npos) << line.substr(0, 200);
    }
  }
  EXPECT_TRUE(reply_line) << log.Text().substr(0, 2000);

  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  qv_sky_watch::SetLogPath("");
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("qv-sdk-sky-watch", 0) != 0) continue;  // the library's own
    ++files;
    std::istringstream text(ReadFileText(entry.path()));
    std::string line;
    while (std::getline(text, line)) {
      EXPECT_NE(line.rfind("[2099-01-01", 0), 0u) << "forged line in " << entry.path();
      EXPECT_LE(line.size(), kLongestLine) << entry.path() << ": " << line.substr(0, 200);
    }
  }
  EXPECT_EQ(files, 1u);
  std::filesystem::remove_all(dir);
}
