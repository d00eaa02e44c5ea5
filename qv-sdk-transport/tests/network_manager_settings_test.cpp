// Settings of the network manager: the configuration table applied with its
// source priorities, range checks, observers.
#include "network_manager_fixture.h"

#include "transport_codes.h"

using namespace nm_test;
using namespace qv_transport_sdk;

namespace {

// JSON text is turned into an SdkConfig here, applied to a fresh client under a given source, and
// the effect is read back from a snapshot. Successive calls in a test build on each other, so
// their order matters: a setting that is absent, rejected or outranked must keep its earlier
// value. Malformed text fails the test through EXPECT_TRUE, but the helper still returns whatever
// ReadSdkConfig makes of it.
SdkConfig Config(const std::string& text) {
  Json::Value v;
  std::string err;
  EXPECT_TRUE(qv_framework::StringToJson(text, &v, &err));
  return ReadSdkConfig(v);
}

}  // namespace

TEST(NetworkManagerSettings, DefaultsAndEveryKey) {
  Client client;
  auto s = client.nm().GetSnapshot();
  EXPECT_EQ(s.status, LOGIN_STATUS_NO);
  EXPECT_EQ(s.http_type, "ipv4");
  EXPECT_EQ(s.http_connect_timeout_ms, 3000);
  EXPECT_EQ(s.http_timeout_ms, 30000);
  EXPECT_EQ(s.tcp_connect_timeout_ms, 30000);
  EXPECT_EQ(s.reconnect_time_ms, kUnlimitedReconnectMs);
  EXPECT_EQ(s.heartbeat_interval_ms, 3000);
  EXPECT_EQ(s.heartbeat_noresp_max_ms, 10000);
  EXPECT_FALSE(s.has_transport || s.has_http_engine);

  // The HTTP timeout is 2^32 - 1, beyond the int maximum, where a plain cast would give -1. The
  // count of 3 becomes 3 * 4000 = 12000 ms, and the 5000.0 checks that a number written as a
  // fraction is accepted.
  client.nm().ApplySdkConfig(
      Config(R"({"apiGateWay":"http://127.0.0.1:9","requestHttpType":"ipv6",
                 "requestHttpTimeout":4294967295,"requestHttpConnectTimeout":1200,
                 "reconnectMaxCount":3,"tcpConnectTimeout":5000.0})"),
      SETTING_SOURCE_SDK_CONFIG);
  s = client.nm().GetSnapshot();
  EXPECT_EQ(s.api_gateway, "http://127.0.0.1:9");
  EXPECT_EQ(s.http_type, "ipv6");
  EXPECT_EQ(s.http_timeout_ms, 2147483647);  // clamped, not wrapped negative
  EXPECT_EQ(s.http_connect_timeout_ms, 1200);
  EXPECT_EQ(s.reconnect_time_ms, 12000);
  EXPECT_EQ(s.tcp_connect_timeout_ms, 5000);

  // Both budget keys: the later one wins.
  client.nm().ApplySdkConfig(Config(R"({"reconnectMaxTimeout":60000,"reconnectTotalTime":90000})"),
                             SETTING_SOURCE_SDK_CONFIG);
  EXPECT_EQ(client.nm().GetSnapshot().reconnect_time_ms, 90000);
  // A count of zero means no limit, not a budget of 0 ms. It replaces the 90000 because the source
  // is the same.
  client.nm().ApplySdkConfig(Config(R"({"reconnectMaxCount":0})"), SETTING_SOURCE_SDK_CONFIG);
  EXPECT_EQ(client.nm().GetSnapshot().reconnect_time_ms, kUnlimitedReconnectMs);
  // Negative budgets and an empty gateway change nothing.
  client.nm().ApplySdkConfig(Config(R"({"reconnectMaxCount":-2,"reconnectMaxTimeout":-1,"apiGateWay":""})"),
                             SETTING_SOURCE_SDK_CONFIG);
  s = client.nm().GetSnapshot();
  EXPECT_EQ(s.reconnect_time_ms, kUnlimitedReconnectMs);
  EXPECT_EQ(s.api_gateway, "http://127.0.0.1:9");
  // The setter reports the empty gateway as an error, while the table above skips it silently.
  EXPECT_EQ(client.nm().SetApiGateWay(""), TRANSPORT_ERR_INVALID_PARAMS);
}

TEST(NetworkManagerSettings, SourcePriorities) {
  Client client;
  NetworkManager& nm = client.nm();
  // The higher-ranking source goes first on purpose: the later count of 10, worth 40000 ms, must
  // not replace the 12000 ms set here.
  nm.ApplySdkConfig(Config(R"({"reconnectMaxCount":3,"requestHttpType":"ipv6"})"),
                    SETTING_SOURCE_LOCAL_CONFIG);
  nm.ApplySdkConfig(Config(R"({"reconnectMaxCount":10,"requestHttpType":"ipv4",
                               "requestHttpTimeout":7000})"),
                    SETTING_SOURCE_SDK_CONFIG);
  auto s = nm.GetSnapshot();
  EXPECT_EQ(s.reconnect_time_ms, 12000);
  EXPECT_EQ(s.reconnect_time_source, SETTING_SOURCE_LOCAL_CONFIG);
  EXPECT_EQ(s.http_type, "ipv6");
  EXPECT_EQ(s.http_timeout_ms, 7000);  // not a sourced setting: the last value wins
  // A source may overwrite its own value, even with a smaller one.
  nm.ApplySdkConfig(Config(R"({"reconnectMaxTimeout":5000})"), SETTING_SOURCE_LOCAL_CONFIG);
  EXPECT_EQ(nm.GetSnapshot().reconnect_time_ms, 5000);
}

TEST(NetworkManagerSettings, ObserversAndInit) {
  Client client;
  NetworkManager& nm = client.nm();
  // The fixture's client has already initialised the manager, so a second call is refused.
  EXPECT_EQ(nm.Init(), TRANSPORT_ERR_ALREADY_INIT);
  // Registering returns the key itself; unregistering returns 1 when the key was there and 0 when
  // it was not.
  EXPECT_EQ(nm.RegisterObserverEvent(5, OnEvent), 5);
  EXPECT_EQ(nm.UnRegisterObserverEvent(7), 0);
  EXPECT_EQ(nm.UnRegisterObserverEvent(5), 1);
  EXPECT_EQ(nm.GetSnapshot().observer_count, 1u);  // the fixture's key 0
}
