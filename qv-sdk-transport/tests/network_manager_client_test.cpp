// The client operations that reach the network manager, through the exported
// interface, against the loopback access server and gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network_manager_fixture.h"
#include "qv/test_support/log_capture.h"
#include "qv_transport_sdk.h"
#include "transport_client_impl.h"
#include "transport_codes.h"

using namespace nm_test;
using namespace qv_transport_sdk;

namespace {

struct Routed {
  uint32_t serial;
  int code;
  std::string data;
  void* userdata;
};
std::mutex g_route_mu;
std::vector<Routed> g_routed;
int OnRoute(TransportResponse* r) {
  std::lock_guard<std::mutex> g(g_route_mu);
  // Copying by length keeps null bytes in the payload. The "" stands in because a std::string
  // cannot be built from a null pointer, and it relies on the length being 0 in that case.
  g_routed.push_back(Routed{r->serialNumber, r->code, std::string(r->data ? r->data : "", r->length),
                            r->userdata});
  return 0;
}
// Hands out a copy so that a test can walk the list without the lock while further callbacks
// append to it.
std::vector<Routed> RoutedCopy() {
  std::lock_guard<std::mutex> g(g_route_mu);
  return g_routed;
}

// SetUp does not reset this count, so the check for zero also covers the cases run earlier in the
// same process.
std::atomic<int> g_key5_events{0};
void OnKey5(int, const char*) { ++g_key5_events; }

std::atomic<int> g_first_steps{0};
void OnFirstStep(int, const char*, void*) { ++g_first_steps; }
std::mutex g_second_mu;
std::vector<int> g_second_steps;
void OnSecondStep(int step, const char*, void*) {
  std::lock_guard<std::mutex> g(g_second_mu);
  g_second_steps.push_back(step);
}

class ClientOps : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::Get().Clear();
    {
      // The list is global and outlives each case; entries left from an earlier one would upset
      // the counts and the index used below.
      std::lock_guard<std::mutex> g(g_route_mu);
      g_routed.clear();
    }
    // The cast is unchecked and relies on CreateClient returning a qvTransportClientImpl.
    client = static_cast<qvTransportClientImpl*>(CreateClient("ops"));
    client->registerObserverEvent(0, OnEvent);
    client->registerFuncExeStepCallback(OnStep);
  }
  // Runs after the test body, so Peers declared there are already destroyed when the client is
  // released.
  void TearDown() override { ReleaseClient(client); }

  NetworkManager::Snapshot Snap() { return client->GetNetworkManager()->GetSnapshot(); }
  // The sig goes into the JSON text unescaped, so it must hold no quotes or backslashes.
  std::string Params(const std::string& sig = "S") {
    return R"({"userId":"u","appId":"a","sig":")" + sig + R"(","auth":"A","authType":1})";
  }
  void Configure(Peers& peers) {
    const std::string cfg = R"({"apiGateWay":")" + peers.gateway.BaseUrl() +
                            R"(","requestHttpTimeout":5000,"requestHttpConnectTimeout":1000})";
    // A failed ASSERT leaves only this helper, and the calling test would carry on.
    ASSERT_EQ(client->setSdkConfig(cfg.c_str()), 0);
  }
  qvTransportClientImpl* client = nullptr;
};

}  // namespace

TEST_F(ClientOps, SdkConfigResultsAndSourcePriorities) {
  EXPECT_EQ(client->setSdkConfig(nullptr), TRANSPORT_ERR_INVALID_PARAMS);
  EXPECT_EQ(client->setSdkConfig(""), TRANSPORT_ERR_INVALID_PARAMS);
  EXPECT_EQ(client->setLocalSdkConfig(nullptr), TRANSPORT_ERR_INVALID_PARAMS);
  EXPECT_EQ(client->setSdkConfig("[1, 2]"), TRANSPORT_ERR_JSON);
  EXPECT_EQ(client->setLocalSdkConfig("nope"), TRANSPORT_ERR_JSON);
  const auto before = Snap();
  // An empty object is a valid config that changes nothing, unlike an empty string, which is
  // refused above.
  EXPECT_EQ(client->setSdkConfig("{}"), 0);
  EXPECT_EQ(Snap().reconnect_time_ms, before.reconnect_time_ms);

  // The negative timeout is not taken over, so 30000 shows instead, while a whole number written
  // as 5000.0 is accepted.
  EXPECT_EQ(client->setSdkConfig(R"({"requestHttpTimeout":-1,"tcpConnectTimeout":5000.0})"), 0);
  EXPECT_EQ(Snap().http_timeout_ms, 30000);
  EXPECT_EQ(Snap().tcp_connect_timeout_ms, 5000);

  // A local value outranks one from setSdkConfig even when the latter comes later: the count of 3
  // still decides the 12000 ms after 10 was offered, and ipv6 stays.
  EXPECT_EQ(client->setLocalSdkConfig(R"({"reconnectMaxCount":3,"requestHttpType":"ipv6"})"), 0);
  EXPECT_EQ(client->setSdkConfig(R"({"reconnectMaxCount":10,"requestHttpType":"ipv4"})"), 0);
  EXPECT_EQ(Snap().reconnect_time_ms, 12000);
  EXPECT_EQ(Snap().http_type, "ipv6");
  // With both members given, the total time of 90000 sets the reconnect time, not the 60000.
  EXPECT_EQ(client->setLocalSdkConfig(R"({"reconnectMaxTimeout":60000,"reconnectTotalTime":90000})"), 0);
  EXPECT_EQ(Snap().reconnect_time_ms, 90000);
  // A count of 0 means no limit rather than no attempts, and it replaces the 90000 set just
  // before.
  EXPECT_EQ(client->setLocalSdkConfig(R"({"reconnectMaxCount":0})"), 0);
  EXPECT_EQ(Snap().reconnect_time_ms, kUnlimitedReconnectMs);

  client->setNetworkType(4);
  // Null strings are stored as empty ones.
  client->setUserDeviceInfo("1.0", 5, nullptr, "imei", nullptr);
  const auto s = Snap();
  EXPECT_EQ(s.network_type, 4);
  EXPECT_EQ(s.device.app_version_, "1.0");
  EXPECT_EQ(s.device.sub_device_, "");
  EXPECT_EQ(s.device.device_id_, "");
}

TEST_F(ClientOps, LoginArgumentChecksAndTag) {
  uint32_t serial = 0;
  EXPECT_EQ(client->login(nullptr, "T", Params().c_str(), OnLogin, nullptr), TRANSPORT_ERR_INVALID_PARAMS);
  EXPECT_EQ(client->login(&serial, "T", nullptr, OnLogin, nullptr), TRANSPORT_ERR_INVALID_PARAMS);
  EXPECT_EQ(client->login(&serial, "T", "", OnLogin, nullptr), TRANSPORT_ERR_INVALID_PARAMS);
  // Valid JSON that is not an object counts as a JSON error, whereas an object with an empty sig
  // is a parameter error. Neither writes the serial nor moves the login status.
  EXPECT_EQ(client->login(&serial, "T", "[1]", OnLogin, nullptr), TRANSPORT_ERR_JSON);
  EXPECT_EQ(client->login(&serial, "T", R"({"userId":"u","appId":"a","sig":""})", OnLogin, nullptr),
            TRANSPORT_ERR_INVALID_PARAMS);
  EXPECT_EQ(serial, 0u);
  EXPECT_EQ(client->GetNetworkManager()->GetLoginStatus(), LOGIN_STATUS_NO);

  // Every login call grows the tag by the last eight characters of its trace id.
  const std::string tag = client->GetTag();
  // The params are refused on purpose: the tag grows even when the login fails. A repeated trace
  // id is appended again, and one shorter than eight characters is taken whole.
  client->login(&serial, "0123456789ABCDEF", "[1]", OnLogin, nullptr);
  client->login(&serial, "0123456789ABCDEF", "[1]", OnLogin, nullptr);
  client->login(&serial, "XY", "[1]", OnLogin, nullptr);
  EXPECT_EQ(client->GetTag(), tag + "-89ABCDEF-89ABCDEF-XY");
  EXPECT_EQ(client->GetNetworkManager()->GetTag(), client->GetTag());

  EXPECT_EQ(client->logout(nullptr, OnLogout, nullptr), TRANSPORT_ERR_INVALID_PARAMS);
  uint32_t out = 0;
  // Unlike a refused login, a refused logout still hands out a serial number.
  EXPECT_EQ(client->logout(&out, OnLogout, nullptr), TRANSPORT_ERR_NOT_LOGIN);
  EXPECT_NE(out, 0u);
  // Without a login there is nothing to check afterwards; the call just has to return.
  client->reconnect();
}

// A client that logs in for as long as the process runs (every re-login of
// its host calls login again) keeps a tag of bounded length: the object's
// address and the suffixes of its latest logins.
TEST_F(ClientOps, TagKeepsTheLatestLoginsOnly) {
  uint32_t serial = 0;
  const std::string address = client->GetTag();
  for (int i = 0; i < 10000; ++i) {
    char trace[16];
    std::snprintf(trace, sizeof trace, "T%07d", i);
    client->login(&serial, trace, "[1]", OnLogin, nullptr);
  }
  std::string expected = address;
  for (int i = 10000 - static_cast<int>(kTagLoginsKept); i < 10000; ++i) {
    char trace[16];
    std::snprintf(trace, sizeof trace, "-T%07d", i);
    expected += trace;
  }
  EXPECT_EQ(client->GetTag(), expected);
  EXPECT_EQ(client->GetNetworkManager()->GetTag(), expected);
}

TEST_F(ClientOps, RegistrationsAndSendChecks) {
  // Success returns the key itself, here 5, not 0.
  EXPECT_EQ(client->registerObserverEvent(5, OnKey5), 5);
  EXPECT_EQ(client->unRegisterObserverEvent(42, 7), 0);
  EXPECT_EQ(client->registerFuncExeStepCallback(OnStep), 0);
  EXPECT_EQ(client->registerRouteMessageModule(1024, OnRoute), TRANSPORT_ERR_INVALID_PARAMS);
  EXPECT_EQ(client->registerRouteMessageModule(20, OnRoute), 0);
  // Reading the counter itself takes a number, so a second read gives before + 1 only if the four
  // refused sends in between took none.
  const uint32_t before = client->getNextSerialNumber();
  uint32_t serial = 0;
  EXPECT_EQ(client->serializeSendMsg(&serial, 20, 1, "x", 0, nullptr, true, 0, nullptr, false),
            TRANSPORT_ERR_INVALID_PARAMS);
  EXPECT_EQ(client->serializeSendMsg(&serial, 20, 1, nullptr, 3, nullptr, true, 0, nullptr, false),
            TRANSPORT_ERR_INVALID_PARAMS);
  EXPECT_EQ(client->serializeSendMsg(nullptr, 20, 1, "x", 1, nullptr, true, 0, nullptr, false),
            TRANSPORT_ERR_INVALID_PARAMS);
  // The first send with valid arguments, so it gets as far as the connection check.
  EXPECT_EQ(client->serializeSendMsg(&serial, 20, 1, "x", 1, nullptr, true, 0, nullptr, false),
            TRANSPORT_ERR_NOT_CONNECTED);
  EXPECT_EQ(serial, 0u);
  EXPECT_EQ(client->getNextSerialNumber(), before + 1);  // none consumed
}

// The one step callback is the one registered last.
TEST_F(ClientOps, StepCallbackRegisteredLaterReplacesTheEarlierOne) {
  Peers peers;
  Configure(peers);
  EXPECT_EQ(client->registerFuncExeStepCallback(OnFirstStep), 0);
  EXPECT_EQ(client->registerFuncExeStepCallback(OnSecondStep), 0);
  uint32_t serial = 0;
  ASSERT_EQ(client->login(&serial, Params().c_str(), OnLogin, nullptr), 0);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  ASSERT_EQ(Recorder::Get().Results()[0].code, 0);
  ASSERT_TRUE(Recorder::Get().WaitFor(
      [] {
        std::lock_guard<std::mutex> g(g_second_mu);
        return g_second_steps.size() >= 4;
      },
      5s));
  {
    std::lock_guard<std::mutex> g(g_second_mu);
    EXPECT_EQ(g_second_steps, (std::vector<int>{0, 1, 2, 3}));
  }
  EXPECT_EQ(g_first_steps.load(), 0);
  EXPECT_TRUE(Recorder::Get().Steps().empty());  // the one SetUp registered is gone too
}

TEST_F(ClientOps, EndToEndThroughTheClient) {
  Peers peers;
  peers.server.SetEchoRequestData(true);
  Configure(peers);
  client->registerObserverEvent(5, OnKey5);
  // Registered before the login so that the route exists before a response or push can arrive.
  ASSERT_EQ(client->registerRouteMessageModule(20, OnRoute), 0);
  uint32_t serial = 0;
  int marker = 0;
  ASSERT_EQ(client->login(&serial, Params().c_str(), OnLogin, &marker), 0);
  EXPECT_NE(serial, 0u);
  // A return of 0 from login only says that it was started; the outcome comes through the
  // callback.
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  EXPECT_EQ(Recorder::Get().Results()[0].serial, serial);
  EXPECT_EQ(Recorder::Get().Results()[0].code, 0);
  EXPECT_EQ(Recorder::Get().Results()[0].userdata, &marker);

  // The three send forms reach the route callback with their responses.
  int ud = 0;
  uint32_t s1 = 0, s2 = 0, s3 = 0;
  ASSERT_EQ(client->serializeSendMsg(&s1, "TR1", 20, 2, "one", 3, nullptr, true, 0, &ud, false,
                                     nullptr, nullptr), 0);
  ASSERT_EQ(client->serializeSendMsg(&s2, 20, 2, "two", 3, nullptr, true, 0, &ud, true, "dest",
                                     "t1,t2"), 0);
  ASSERT_EQ(client->serializeSendMsg(&s3, 20, 2, "three", 5, nullptr, true, 0, &ud, false), 0);
  EXPECT_TRUE(s1 != 0 && s2 != 0 && s3 != 0);
  // The checks below hold for each response alike, so they do not depend on the order of arrival.
  ASSERT_TRUE(Recorder::Get().WaitFor([] { return RoutedCopy().size() >= 3; }, 5s));
  for (const auto& r : RoutedCopy()) {
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.userdata, &ud);
  }
  // A server push of a registered type.
  peers.server.Push(peers.server.LatestConnection(), 20, 9, "pushed");
  // The three responses are already in, so the push is the fourth entry, at index 3. Serial 0
  // marks it as answering no request.
  ASSERT_TRUE(Recorder::Get().WaitFor([] { return RoutedCopy().size() >= 4; }, 5s));
  EXPECT_EQ(RoutedCopy()[3].serial, 0u);
  EXPECT_EQ(RoutedCopy()[3].data, "pushed");

  uint32_t out = 0;
  ASSERT_EQ(client->logout(&out, OnLogout, &marker), 0);
  ASSERT_TRUE(Recorder::Get().WaitForResults(2, 5s));
  EXPECT_EQ(Recorder::Get().Results()[1].serial, out);
  EXPECT_EQ(Recorder::Get().Results()[1].desc, "logout ok");
  // Only the observer under key 0 hears events.
  EXPECT_GE(Recorder::Get().Events().size(), 2u);
  EXPECT_EQ(g_key5_events.load(), 0);
  std::vector<int> steps;
  for (const auto& s : Recorder::Get().Steps()) steps.push_back(s.step);
  // The recorder was cleared in SetUp, so this is the whole run: the steps must come in this
  // order, and the sends and the logout must add none.
  EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(ClientOps, LoginParamsAreMaskedInTheLog) {
  qv::test_support::LogCapture capture(client->GetLoggerName(), "verbose");
  uint32_t serial = 0;
  client->login(&serial, "T", R"({"appId":"a","sig":"SIGCANARY1","auth":"AUTHCANARY2"})",
                OnLogin, nullptr);
  // Text that does not parse has no members to pick out, yet the secret in it must stay hidden
  // too.
  client->login(&serial, "T", R"(not json SIGCANARY1)", OnLogin, nullptr);
  // Shows that the line was logged at all; otherwise the two checks for absence would pass on an
  // empty log.
  EXPECT_TRUE(capture.Contains("login(params:"));
  EXPECT_FALSE(capture.Contains("SIGCANARY1"));
  EXPECT_FALSE(capture.Contains("AUTHCANARY2"));
}
