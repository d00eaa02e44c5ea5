// Credentials through failed and successful logins, a reconnect and a logout,
// logged at verbose level: none may appear in a log line, a log file, an
// observer text or a callback text.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "LoginResp.pb.h"
#include "common/mask.h"
#include "network_manager_fixture.h"
#include "qv/test_support/log_capture.h"
#include "transport_codes.h"
#include "utils/json_helper.h"
#include "utils/spdlog/logger_helper.h"

using namespace nm_test;
using namespace qv_transport_sdk;

namespace {

const char* const kSig = "CanarySig7f3a9";
const char* const kAuth = "CanaryAuth51c2";
const char* const kToken = "CanaryToken88d0";

std::string ReadDir(const std::string& dir) {
  std::string all;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    closedir(d);
  }
  return all;
}

void ExpectClean(const std::string& where, const std::string& text) {
  for (const char* secret : {kSig, kAuth, kToken}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where << ":\n" << text;
  }
}

}  // namespace

TEST(CredentialCanary, NeverInLogsObserverOrCallbackTexts) {
  char dir_template[] = "/tmp/qv-canary-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  struct RemoveAtEnd {
    std::string dir;
    ~RemoveAtEnd() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove_at_end{dir};
  Recorder::Get().Clear();
  Peers peers;
  Client client("canary");
  qv::test_support::LogCapture capture(client.logger(), "verbose");
  SetLoggerFile(client.logger(), dir + "/qv-canary-transport-sdk.log");
  peers.Configure(client.nm());
  client.nm().SetRequestHttpTimeout(1500, 1);

  // 1. Discovery that never gets a 200: the engine's report names the URL.
  qv::test_support::Reply failing;
  failing.status = 500;
  peers.gateway.SetReply(failing);
  ASSERT_EQ(client.Login("TRACE1", nullptr, 0, kSig, kAuth), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  EXPECT_EQ(Recorder::Get().Results()[0].code, TRANSPORT_ERR_HTTP);
  peers.gateway.SetReply(qv::test_support::Reply{});

  // 2. A refused login.
  peers.server.SetLoginCode(403);
  ASSERT_EQ(client.Login("TRACE2", nullptr, 0, kSig, kAuth), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(2, 10s));

  // 3. An accepted one whose token comes back in the re-login.
  auth::LoginRespInner body;
  body.set_token(kToken);
  peers.server.SetLoginReply(200, body);
  ASSERT_EQ(client.Login("TRACE3", nullptr, 0, kSig, kAuth), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(3, 10s));
  ASSERT_EQ(client.status(), LOGIN_STATUS_SUCCESS);
  ASSERT_TRUE(peers.server.CloseConnection(peers.server.LatestConnection()));
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_RELOGIN_SUCCESS, 15s));
  bool token_sent = false;
  for (const auto& f : peers.server.Frames()) token_sent |= f.has_login && f.login.token() == kToken;
  EXPECT_TRUE(token_sent);

  // 4. Logout.
  ASSERT_EQ(client.Logout(), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(4, 5s));
  EXPECT_TRUE(client.WaitStatus(LOGIN_STATUS_NO, 2s));

  // 5. A re-login that runs out of time while a discovery is pending: the
  // cancelled request's report (which names the URL) ends up in event 6.
  client.nm().SetRequestTCPConnectTimeout(600);
  client.nm().SetReconnectTimeout(2500, SETTING_SOURCE_LOCAL_CONFIG);
  ASSERT_EQ(client.Login("TRACE5", nullptr, 0, kSig, kAuth), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(5, 10s));
  qv::test_support::Reply never;
  never.mode = qv::test_support::Reply::Mode::kNever;
  peers.gateway.SetReply(never);
  peers.server.Stop();
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_RELOGIN_TIMEOUT, 20s));
  // Whether a discovery was still pending when the budget ran out depends on
  // the machine's speed; either way no sig may show in clear (checked below),
  // and a sig that shows is masked.
  const std::string last = Recorder::Get().Events().back().text;
  for (size_t at = last.find("sig="); at != std::string::npos; at = last.find("sig=", at + 1)) {
    EXPECT_EQ(last.compare(at + 4, 4, "***("), 0) << last;
  }

  // The run did log at verbose level, and credentials show only masked.
  EXPECT_TRUE(capture.Contains("SendLoginReq"));
  EXPECT_TRUE(capture.Contains(MaskSecret(kSig)));
  ExpectClean("log lines", capture.Text());
  SetLoggerFile(client.logger(), "");
  const std::string files = ReadDir(dir);
  EXPECT_NE(files.find("SendLoginReq"), std::string::npos);
  ExpectClean("log files", files);
  for (const auto& e : Recorder::Get().Events()) {
    // The observer is the caller's own code: "sessionId" carries the real
    // token; nothing else in its text may.
    const std::string session = e.json["sessionId"].asString();
    EXPECT_TRUE(session.empty() || session == kToken) << e.text;
    Json::Value rest = e.json;
    rest.removeMember("sessionId");
    ExpectClean("observer text", qv_framework::JsonToString(rest));
  }
  for (const auto& r : Recorder::Get().Results()) ExpectClean("callback text", r.desc);
}
