// Credentials given to the library (signature, authorisation value) and the
// session token the service hands out never appear in a log file, on the
// console or in a logged event text, on either path.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sky_watch_fixture.h"

using namespace sw_test;
using SkyWatchCanary = SkyWatchTest;

namespace {

constexpr const char* kCanarySig = "CANARYSIG1234";
constexpr const char* kCanaryAuth = "CANARYAUTH5678";
constexpr const char* kCanaryToken = "CANARYTOKEN9012";

}  // namespace

TEST_F(SkyWatchCanary, CredentialsNeverReachALogFileOrTheConsole) {
  qv::test_support::TrustTestCa();
  char dir_template[] = "/tmp/skywatch-canary-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const std::filesystem::path console = dir / "console.txt";

  // The console sinks write to this process's stdout and stderr.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  FILE* capture = std::fopen(console.c_str(), "w");
  ASSERT_NE(capture, nullptr);
  dup2(fileno(capture), 1);
  dup2(fileno(capture), 2);

  {
    Peers peers;
    qv::test_support::ApiGateway tls(Tls());
    ASSERT_TRUE(tls.Start());
    auth::LoginRespInner reply;
    reply.set_token(kCanaryToken);
    peers.server.SetLoginReply(AccessServer::kSuccess, reply);

    qv_sky_watch::SetLogPath(dir.c_str());
    qv_sky_watch::SetLogLevel("verbose");
    qv_sky_watch::SetLogConsole(true);
    stats->SetModuleHeaderParams(7, kHeader);
    ASSERT_EQ(Login(peers, 7, kCanarySig, kCanaryAuth), 0);
    ASSERT_TRUE(WaitLoggedIn());
    ASSERT_EQ(StartHttps(tls.BaseUrl(), 7, "app1", kCanarySig, kCanaryAuth), 0);
    ASSERT_EQ(stats->SendData(7, 0, R"({"path":"transport"})", false), 0);
    ASSERT_EQ(stats->SendData(7, 0, R"({"path":"https"})", true), 0);
    ASSERT_TRUE(WaitDelivered(1));
    ASSERT_TRUE(WaitHttpDelivered(1));
    // A lost connection brings re-login events, each with the session token.
    ASSERT_TRUE(peers.server.CloseConnection(peers.server.LatestConnection()));
    ASSERT_TRUE(WaitUntil([&] { return peers.server.AcceptedCount() >= 2 && LumoraSkyWatchImp::SelfLoginState() == 1; },
                          20s));
    ASSERT_EQ(stats->SendData(7, 1, R"({"path":"transport"})", false), 0);
    ASSERT_TRUE(WaitDelivered(2));
    EXPECT_EQ(stats->StopStatsHttps(7), 0);
    EXPECT_EQ(stats->Logout(7), 0);
    EXPECT_EQ(tls.UploadRecords().at(0).sig, kCanarySig);  // it did travel where it belongs
  }
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  qv_sky_watch::SetLogConsole(false);
  qv_sky_watch::SetLogPath("");
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  std::fclose(capture);

  size_t files = 0;
  std::string everything;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string text = ReadFileText(entry.path());
    ++files;
    everything += text;
    for (const char* canary : {kCanarySig, kCanaryAuth, kCanaryToken}) {
      EXPECT_EQ(text.find(canary), std::string::npos) << canary << " in " << entry.path();
    }
  }
  EXPECT_GE(files, 3u);  // the library's file, the transport client's file, the console
  EXPECT_NE(everything.find("onMessageResponse: serial:"), std::string::npos);
  EXPECT_NE(everything.find("network status=5"), std::string::npos);
  EXPECT_NE(everything.find("***(13)"), std::string::npos);  // the signature, masked
  EXPECT_NE(everything.find("***(15)"), std::string::npos);  // the token, masked
  std::filesystem::remove_all(dir);
}
