// Texts a caller hands the transport library (configuration, login
// parameters, trace ids, device texts, routers, module names, log settings)
// reach its log lines bounded and escaped: each operation is given a text of
// 100 KiB that holds a line break followed by a forged line, and every line
// written stays one line, short, and shows the text's length. Secrets are
// masked before the cut, so one that sits across it leaves no part behind.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "LoginResp.pb.h"
#include "common/log_text.h"
#include "common/mask.h"
#include "network_manager_fixture.h"
#include "qv/test_support/log_capture.h"
#include "qv_transport_sdk.h"
#include "transport_client_impl.h"
#include "transport_codes.h"
#include "utils/json_helper.h"

namespace {

using namespace nm_test;
using namespace qv_transport_sdk;
using qv::test_support::LogCapture;

constexpr const char* kModule = "callertext";
constexpr size_t kTextSize = 100 * 1024;
// Longest line any case may write: a few bounded texts and the line's words.
constexpr size_t kLineBound = 4096;

// 100 KiB with "\n[forged] line" in the middle, past the part a line shows.
std::string HostileText() {
  const std::string forged = "\n[forged] line";
  const size_t half = (kTextSize - forged.size()) / 2;
  std::string text = std::string(half, 'x') + forged;
  return text + std::string(kTextSize - text.size(), 'y');
}

std::string JsonQuoted(const std::string& text) { return qv_framework::JsonToString(Json::Value(text)); }

// A real client of its own module, its logger captured, set up to reach the
// loopback gateway and access server.
struct Env {
  explicit Env(const std::string& module = kModule) : capture(TransportLoggerName(module), "verbose") {
    Recorder::Get().Clear();
    auth::LoginRespInner body;
    body.set_token("TOKEN-1234");
    peers.server.SetLoginReply(200, body);
    client = CreateClient(module.c_str());
    const std::string config = R"({"apiGateWay":)" + JsonQuoted(peers.gateway.BaseUrl()) +
                               R"(,"requestHttpTimeout":3000,"requestHttpConnectTimeout":1000})";
    client->setSdkConfig(config.c_str());
    client->registerObserverEvent(0, OnEvent);
  }
  ~Env() { ReleaseClient(client); }

  static std::string Params(const std::string& userId = "user1", const std::string& userName = "User One",
                            const std::string& appId = "app1", const std::string& sig = "SIG-0123456789") {
    Json::Value params(Json::objectValue);
    params["userId"] = userId;
    params["userName"] = userName;
    params["appId"] = appId;
    params["sig"] = sig;
    params["auth"] = "AUTH-0123456789";
    return qv_framework::JsonToString(params);
  }
  // Logs in with `params` (and `traceId` unless empty) and waits for the
  // result, whatever it is.
  void Login(const std::string& params, const std::string& traceId = "") {
    const size_t before = Recorder::Get().Results().size();
    uint32_t serial = 0;
    const int r = traceId.empty() ? client->login(&serial, params.c_str(), OnLogin, nullptr)
                                  : client->login(&serial, traceId, params.c_str(), OnLogin, nullptr);
    ASSERT_EQ(r, TRANSPORT_OK);
    ASSERT_TRUE(Recorder::Get().WaitForResults(before + 1, 30s));
  }

  Peers peers;
  LogCapture capture;
  qvTransportClient* client = nullptr;
};

// The discovery request's line has a line break of its own before its body;
// it is the line's own word, not a caller's.
std::string WithoutOwnBreak(std::string line) {
  static const std::string kOwn = " \r\n Body:";
  const size_t at = line.find(kOwn);
  if (line.find("[libevent] connect_timeout:") != std::string::npos && at != std::string::npos) {
    line.erase(at + 1, 2);
  }
  return line;
}

// Every line of `capture`: one line, under the bound; one of them shows a
// length of at least the text's size (after a cut, or as the mask of a text
// masked whole).
void ExpectBoundedLines(const LogCapture& capture) {
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_FALSE(lines.empty());
  static const std::regex kLength(R"((?:\.\.\.\((\d+) bytes\))|(?:\*\*\*\((\d+)\)))");
  bool length_shown = false;
  for (const std::string& recorded : lines) {
    const std::string line = WithoutOwnBreak(recorded);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line.substr(0, 300);
    EXPECT_LT(line.size(), kLineBound) << line.substr(0, 300);
    for (std::sregex_iterator it(line.begin(), line.end(), kLength), end; it != end; ++it) {
      const std::string digits = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      if (std::stoull(digits) >= kTextSize) length_shown = true;
    }
  }
  EXPECT_TRUE(length_shown) << "no line shows the text's length";
}

// ------------------------------------------------------------ the cases

void SetSdkConfigNotJson(const std::string& text) {
  Env env;
  EXPECT_EQ(env.client->setSdkConfig(text.c_str()), TRANSPORT_ERR_JSON);
  ExpectBoundedLines(env.capture);
}

void SetSdkConfigValues(const std::string& text) {
  Env env;
  const std::string config =
      R"({"apiGateWay":)" + JsonQuoted(text) + R"(,"requestHttpType":)" + JsonQuoted(text) + "}";
  EXPECT_EQ(env.client->setSdkConfig(config.c_str()), TRANSPORT_OK);
  ExpectBoundedLines(env.capture);
}

void SetLocalSdkConfigNotJson(const std::string& text) {
  Env env;
  EXPECT_EQ(env.client->setLocalSdkConfig(text.c_str()), TRANSPORT_ERR_JSON);
  ExpectBoundedLines(env.capture);
}

void SetLocalSdkConfigValues(const std::string& text) {
  Env env;
  const std::string config = R"({"requestHttpType":)" + JsonQuoted(text) + "}";
  EXPECT_EQ(env.client->setLocalSdkConfig(config.c_str()), TRANSPORT_OK);
  ExpectBoundedLines(env.capture);
}

void UserDeviceInfoThenLogin(const std::string& text) {
  Env env;
  env.client->setUserDeviceInfo(text.c_str(), 1, text.c_str(), text.c_str(), text.c_str());
  env.Login(Env::Params());
  ExpectBoundedLines(env.capture);
}

void LoginUserIdAndName(const std::string& text) {
  Env env;
  env.Login(Env::Params(text, text));
  ExpectBoundedLines(env.capture);
}

void LoginAppId(const std::string& text) {
  Env env;
  env.Login(Env::Params("user1", "User One", text));
  ExpectBoundedLines(env.capture);
}

void LoginParamsNotJson(const std::string& text) {
  Env env;
  uint32_t serial = 0;
  EXPECT_EQ(env.client->login(&serial, text.c_str(), OnLogin, nullptr), TRANSPORT_ERR_JSON);
  ExpectBoundedLines(env.capture);
}

void LoginTraceId(const std::string& text) {
  Env env;
  env.Login(Env::Params(), text);
  ExpectBoundedLines(env.capture);
}

// The tag takes the trace id's last characters: here a line break.
void LoginTraceIdEndingInALineBreak(const std::string& text) {
  Env env;
  env.Login(Env::Params(), text + "\r\n[fgd]");
  ExpectBoundedLines(env.capture);
}

void LogoutTraceId(const std::string& text) {
  Env env;
  env.Login(Env::Params());
  uint32_t serial = 0;
  EXPECT_EQ(env.client->logout(&serial, text, OnLogout, nullptr), TRANSPORT_OK);
  EXPECT_TRUE(Recorder::Get().WaitForResults(2, 10s));
  ExpectBoundedLines(env.capture);
}

void SendTraceIdAndRouter(const std::string& text) {
  Env env;
  env.Login(Env::Params());
  uint32_t serial = 0;
  const std::string data = "ping";
  EXPECT_EQ(env.client->serializeSendMsg(&serial, text, 20, 2, data.data(), data.size(), text.c_str(), true,
                                         0, nullptr, false, text.c_str(), text.c_str()),
            TRANSPORT_OK);
  EXPECT_TRUE(env.capture.WaitFor("=>Send Request", 10s));
  ExpectBoundedLines(env.capture);
}

// The text of what a caller's callback throws is the caller's too.
std::string g_thrown;
int ThrowingRoute(TransportResponse*) { throw std::runtime_error(g_thrown); }

void RouteCallbackException(const std::string& text) {
  g_thrown = text;
  Env env;
  env.client->registerRouteMessageModule(20, ThrowingRoute);
  env.Login(Env::Params());
  uint32_t serial = 0;
  const std::string data = "ping";
  EXPECT_EQ(env.client->serializeSendMsg(&serial, 20, 2, data.data(), data.size(), nullptr, true, 0, nullptr,
                                         false),
            TRANSPORT_OK);
  EXPECT_TRUE(env.capture.WaitFor("route callback of MsgType 20 failed", 10s));
  ExpectBoundedLines(env.capture);
}

// The module name also names the logger, which every line shows.
void CreateClientModuleName(const std::string& text) {
  Env env(text);
  ExpectBoundedLines(env.capture);
}

void SetLogLevelModuleName(const std::string& text) {
  LogCapture capture(TransportLoggerName(text), "");
  SetLogLevel(text.c_str(), "info");
  ExpectBoundedLines(capture);
}

void SetLogPathDirectory(const std::string& text) {
  LogCapture capture(TransportLoggerName(kModule), "info");
  SetLogPath(kModule, text.c_str());
  ExpectBoundedLines(capture);
}

void SetLogConsoleModuleName(const std::string& text) {
  LogCapture capture(TransportLoggerName(text), "info");
  SetLogConsole(text.c_str(), false);
  ExpectBoundedLines(capture);
}

struct CallerTextCase {
  const char* name;
  void (*run)(const std::string& text);
};

void PrintTo(const CallerTextCase& c, std::ostream* os) { *os << c.name; }

class CallerTextLogTest : public ::testing::TestWithParam<CallerTextCase> {};

TEST_P(CallerTextLogTest, LinesStayOneBoundedLineWithTheLength) { GetParam().run(HostileText()); }

INSTANTIATE_TEST_SUITE_P(
    Operations, CallerTextLogTest,
    ::testing::Values(CallerTextCase{"set_sdk_config_not_json", SetSdkConfigNotJson},
                      CallerTextCase{"set_sdk_config_values", SetSdkConfigValues},
                      CallerTextCase{"set_local_sdk_config_not_json", SetLocalSdkConfigNotJson},
                      CallerTextCase{"set_local_sdk_config_values", SetLocalSdkConfigValues},
                      CallerTextCase{"user_device_info_then_login", UserDeviceInfoThenLogin},
                      CallerTextCase{"login_user_id_and_name", LoginUserIdAndName},
                      CallerTextCase{"login_app_id", LoginAppId},
                      CallerTextCase{"login_params_not_json", LoginParamsNotJson},
                      CallerTextCase{"login_trace_id", LoginTraceId},
                      CallerTextCase{"login_trace_id_ending_in_a_line_break", LoginTraceIdEndingInALineBreak},
                      CallerTextCase{"logout_trace_id", LogoutTraceId},
                      CallerTextCase{"send_trace_id_and_router", SendTraceIdAndRouter},
                      CallerTextCase{"route_callback_exception", RouteCallbackException},
                      CallerTextCase{"create_client_module_name", CreateClientModuleName},
                      CallerTextCase{"set_log_level_module_name", SetLogLevelModuleName},
                      CallerTextCase{"set_log_path_directory", SetLogPathDirectory},
                      CallerTextCase{"set_log_console_module_name", SetLogConsoleModuleName}),
    [](const ::testing::TestParamInfo<CallerTextCase>& info) { return std::string(info.param.name); });

// A sig that also sits in another text, across the cut of the line that
// shows it, is masked whole before the cut: no part of it stays.
TEST(CallerTextMaskingTest, SigAcrossTheCutLeavesNoPart) {
  const std::string sig = "S1GVALUE-across-the-cut-0123456789abcdef";
  const std::string fragments[] = {sig.substr(0, 8), sig.substr(8, 8), sig.substr(sig.size() - 8)};
  Env env;
  // The login line shows the parameters with "sig" and "auth" masked: the
  // user name starts where the masked text puts it, so that the sig in it
  // begins 20 bytes before the cut.
  const std::string empty_name = MaskJsonMembers(Env::Params("user1", "", "app1", sig), {"sig", "auth"});
  const size_t name_at = empty_name.find(R"("userName":"")") + std::string(R"("userName":")").size();
  ASSERT_LT(name_at, kLogPeerTextMax - 20);
  const std::string name = std::string(kLogPeerTextMax - 20 - name_at, 'n') + sig + std::string(2000, 'm');
  env.Login(Env::Params("user1", name, "app1", sig));
  // A configuration text with the sig across the cut, once the login holds it.
  const std::string config = R"({"requestHttpType":")" + std::string(kLogPeerTextMax - 20 - 20, 't') + sig +
                             std::string(2000, 'u') + R"("})";
  ASSERT_EQ(config.find(sig), kLogPeerTextMax - 20);
  EXPECT_EQ(env.client->setSdkConfig(config.c_str()), TRANSPORT_OK);
  const std::string log = env.capture.Text();
  EXPECT_NE(log.find("login(serial_number:"), std::string::npos);
  EXPECT_NE(log.find("setSdkConfig("), std::string::npos);
  for (const std::string& fragment : fragments) {
    EXPECT_EQ(log.find(fragment), std::string::npos) << fragment << " in\n" << log.substr(0, 4000);
  }
  EXPECT_NE(log.find(MaskSecret(sig)), std::string::npos);
}

}  // namespace
