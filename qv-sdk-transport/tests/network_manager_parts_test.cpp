/*
 * Checks the building blocks of the network manager directly, with no threads, sockets or timers.
 * The tests feed JSON texts or plain numbers to the readers, range functions and request builder
 * and compare what comes out, mostly through tables whose rows sit on the limits. Parse turns text
 * into JSON for the login parameter and configuration tests, while the server-node tests pass raw
 * text, because refusing bad JSON is part of what they check. No state is shared between tests, so
 * they can run in any order.
 */
#include "network_manager_parts.h"

#include <gtest/gtest.h>

#include <limits>

#include "transport_codes.h"
#include "utils/json_helper.h"

using namespace qv_transport_sdk;

namespace {

// Text that does not parse fails the test but does not stop it, and the text is printed to show
// which literal was wrong.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::string err;
  EXPECT_TRUE(qv_framework::StringToJson(text, &v, &err)) << text;
  return v;
}

}  // namespace

// A setting remembers where its value came from. Set returns whether it took the new value: 12000
// from the local config is taken over the default, 40000 from the SDK config is then refused, and
// 8000 from the local config is taken again.
TEST(SourcedValueTest, LowerSourceNeverReplacesHigher) {
  SourcedValue<int32_t> v(kUnlimitedReconnectMs);
  EXPECT_EQ(v.Source(), SETTING_SOURCE_DEFAULT);
  EXPECT_TRUE(v.Set(12000, SETTING_SOURCE_LOCAL_CONFIG));
  EXPECT_FALSE(v.Set(40000, SETTING_SOURCE_SDK_CONFIG));
  EXPECT_EQ(v.Get(), 12000);
  EXPECT_TRUE(v.Set(8000, SETTING_SOURCE_LOCAL_CONFIG));  // equal source overwrites
  EXPECT_EQ(v.Get(), 8000);
  EXPECT_EQ(v.Source(), SETTING_SOURCE_LOCAL_CONFIG);
}

// Text fields also accept numbers and booleans, which are turned into text: 123 becomes "123",
// true becomes "true" and 1.5 becomes "1.5". The trace id comes from the second argument, not from
// the JSON.
TEST(LoginParamsTest, ReadsTextsNumbersAndAuthType) {
  const Json::Value root = Parse(
      R"({"userId":123,"userName":"n","appId":"a","sig":true,"auth":1.5,"authType":3})");
  const LoginParams p = ReadLoginParams(root, "TRACE");
  EXPECT_EQ(p.userId, "123");
  EXPECT_EQ(p.userName, "n");
  EXPECT_EQ(p.appId, "a");
  EXPECT_EQ(p.sig, "true");
  EXPECT_EQ(p.auth, "1.5");
  EXPECT_EQ(p.traceId, "TRACE");
  EXPECT_EQ(p.authType, 3);
}

// Arrays, objects, null and missing keys all give an empty text and no error. The auth type must
// be a number: the text "2" is not converted, so the default 1 stays.
TEST(LoginParamsTest, MissingArraysAndBadAuthTypeGiveDefaults) {
  const Json::Value root =
      Parse(R"({"userId":[1],"appId":{"x":1},"authType":"2","sig":null})");
  const LoginParams p = ReadLoginParams(root, "");
  EXPECT_EQ(p.userId, "");
  EXPECT_EQ(p.appId, "");
  EXPECT_EQ(p.sig, "");
  EXPECT_EQ(p.userName, "");
  EXPECT_EQ(p.authType, 1);
}

// The configuration table: every key, accepted and skipped JSON types.
TEST(SdkConfigTest, EveryKeyWithItsAcceptedTypes) {
  // The value is compared only where the key is expected to be present; in the other rows the 0 is
  // a filler.
  struct Case {
    const char* json;
    const char* key;
    bool present;
    int64_t value;  // for numbers
  };
  // Numbers must fit the field's type. The HTTP time-out takes 4294967295, the largest unsigned
  // 32-bit value, but not one more, and the reconnect count stops below 2147483648. A double is
  // taken only when whole: 2500.0 yes, 2500.5 no. A count of -3 is read here and refused only
  // later, by BudgetFromCount.
  const Case cases[] = {
      {R"({"requestHttpTimeout":5000})", "requestHttpTimeout", true, 5000},
      {R"({"requestHttpTimeout":-1})", "requestHttpTimeout", false, 0},
      {R"({"requestHttpTimeout":"5000"})", "requestHttpTimeout", false, 0},
      {R"({"requestHttpTimeout":4294967295})", "requestHttpTimeout", true, 4294967295LL},
      {R"({"requestHttpTimeout":4294967296})", "requestHttpTimeout", false, 0},
      {R"({"requestHttpConnectTimeout":2500.0})", "requestHttpConnectTimeout", true, 2500},
      {R"({"requestHttpConnectTimeout":2500.5})", "requestHttpConnectTimeout", false, 0},
      {R"({"tcpConnectTimeout":5000.0})", "tcpConnectTimeout", true, 5000},
      {R"({"tcpConnectTimeout":true})", "tcpConnectTimeout", false, 0},
      {R"({"reconnectMaxCount":3})", "reconnectMaxCount", true, 3},
      {R"({"reconnectMaxCount":-3})", "reconnectMaxCount", true, -3},
      {R"({"reconnectMaxCount":2147483648})", "reconnectMaxCount", false, 0},
      {R"({"reconnectMaxTimeout":60000})", "reconnectMaxTimeout", true, 60000},
      {R"({"reconnectMaxTimeout":null})", "reconnectMaxTimeout", false, 0},
      {R"({"reconnectTotalTime":90000})", "reconnectTotalTime", true, 90000},
      {R"({"reconnectTotalTime":[1]})", "reconnectTotalTime", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const SdkConfig cfg = ReadSdkConfig(Parse(c.json));
    const std::string key = c.key;
    // Stays empty unless the row's own key was read. The fields differ in type, so each is widened
    // to 64 bits for a single comparison.
    std::optional<int64_t> got;
    if (key == "requestHttpTimeout" && cfg.requestHttpTimeout) got = *cfg.requestHttpTimeout;
    if (key == "requestHttpConnectTimeout" && cfg.requestHttpConnectTimeout)
      got = *cfg.requestHttpConnectTimeout;
    if (key == "tcpConnectTimeout" && cfg.tcpConnectTimeout) got = *cfg.tcpConnectTimeout;
    if (key == "reconnectMaxCount" && cfg.reconnectMaxCount) got = *cfg.reconnectMaxCount;
    if (key == "reconnectMaxTimeout" && cfg.reconnectMaxTimeout) got = *cfg.reconnectMaxTimeout;
    if (key == "reconnectTotalTime" && cfg.reconnectTotalTime) got = *cfg.reconnectTotalTime;
    EXPECT_EQ(got.has_value(), c.present);
    // The check of got keeps a failed expectation above from turning into a read of an empty
    // optional.
    if (c.present && got) {
      EXPECT_EQ(*got, c.value);
    }
  }
}

TEST(SdkConfigTest, TextKeysAndEmptyObject) {
  SdkConfig cfg = ReadSdkConfig(Parse(R"({"apiGateWay":"http://127.0.0.1:1","requestHttpType":"ipv6"})"));
  // The fallback "-" differs from every expected text, so a missing key cannot pass for a match.
  EXPECT_EQ(cfg.apiGateWay.value_or("-"), "http://127.0.0.1:1");
  EXPECT_EQ(cfg.requestHttpType.value_or("-"), "ipv6");
  cfg = ReadSdkConfig(Parse(R"({"apiGateWay":1,"requestHttpType":null})"));
  // Unlike the login parameters, a text key here does not convert a number: 1 leaves the field
  // unset, just as null does.
  EXPECT_FALSE(cfg.apiGateWay);
  EXPECT_FALSE(cfg.requestHttpType);
  cfg = ReadSdkConfig(Parse("{}"));
  EXPECT_FALSE(cfg.apiGateWay || cfg.requestHttpTimeout || cfg.reconnectMaxCount ||
               cfg.tcpConnectTimeout || cfg.reconnectTotalTime);
}

TEST(RangeTest, BudgetsAreClampedAndNeverNegative) {
  // Zero means no limit, both here and in BudgetFromTimeout. Otherwise each attempt counts for
  // 4000 ms, so 3 gives 12000.
  EXPECT_EQ(BudgetFromCount(0), kUnlimitedReconnectMs);
  EXPECT_EQ(BudgetFromCount(3), 12000);
  // 536871 times 4000 is just above the 32-bit maximum of 2147483647, so the product must be
  // formed in a wider type and then capped. One attempt fewer, 2147480000, would still fit.
  EXPECT_EQ(BudgetFromCount(536871), kUnlimitedReconnectMs);  // 2147484000 would overflow
  EXPECT_EQ(BudgetFromCount(std::numeric_limits<int32_t>::max()), kUnlimitedReconnectMs);
  // A negative count yields no budget at all, which leaves the caller free to keep the value it
  // has.
  EXPECT_FALSE(BudgetFromCount(-1));
  EXPECT_EQ(BudgetFromTimeout(0), kUnlimitedReconnectMs);
  EXPECT_EQ(BudgetFromTimeout(60000), 60000);
  EXPECT_FALSE(BudgetFromTimeout(-5));
  // The time-out is the first argument and wins when it is not zero; otherwise the count is used,
  // 5 times 4000 being 20000. With both zero the server has set nothing, so the result is empty
  // rather than unlimited.
  EXPECT_EQ(BudgetFromLoginReply(0, 5), 20000);
  EXPECT_EQ(BudgetFromLoginReply(60000, 5), 60000);
  EXPECT_EQ(BudgetFromLoginReply(4294967295u, 0), kUnlimitedReconnectMs);
  EXPECT_EQ(BudgetFromLoginReply(0, 4294967295u), kUnlimitedReconnectMs);
  EXPECT_FALSE(BudgetFromLoginReply(0, 0));
  EXPECT_EQ(ClampToInt32(5000000000LL), std::numeric_limits<int32_t>::max());
}

TEST(RangeTest, ServerHeartbeatValues) {
  struct Case {
    uint32_t interval, timeout;
    int32_t want_interval, want_timeout;
  };
  // The limit is settled first, with a floor of 400 ms, then the interval. An interval not below
  // the limit becomes half of it: 20000 against 10000 gives 5000. The floor of 200 ms comes last
  // and still fits, as half of the smallest limit is exactly 200. Values above the signed 32-bit
  // range are capped, so the largest limit is 2147483647 and its half 1073741823.
  const Case cases[] = {
      {0, 0, 3000, 10000},               // zeros keep the values
      {5000, 15000, 5000, 15000},        // both taken
      {20000, 0, 5000, 10000},           // interval above the limit: half of it
      {4294967295u, 4294967295u, 1073741823, 2147483647},
      {0, 1, 200, 400},                  // tiny limit: both floors
      {1, 0, 200, 10000},                // 1 ms interval: the floor, not ~1000 heartbeats/s
      {199, 399, 200, 400},
      {200, 400, 200, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << "/" << c.timeout);
    // Each row starts from fresh default timing, so no row depends on the one before; the first
    // row shows those defaults, 3000 and 10000.
    const HeartbeatTiming t = ApplyServerHeartbeat(HeartbeatTiming{}, c.interval, c.timeout);
    EXPECT_EQ(t.interval_ms, c.want_interval);
    EXPECT_EQ(t.noresp_max_ms, c.want_timeout);
    // These two must hold for whatever a server sends: at least one heartbeat falls due before the
    // silence limit, and the interval never drops to a flood.
    EXPECT_LT(t.interval_ms, t.noresp_max_ms);
    EXPECT_GE(t.interval_ms, kMinHeartbeatIntervalMs);
  }
}

TEST(LoginRequestTest, DefaultsAndEveryField) {
  LoginRequestInput in;
  in.params.appId = "app";
  in.params.sig = "SIG";
  in.params.userId = "u1";
  in.params.userName = "name";
  in.module_type = "sky-watch";
  in.timestamp = "20240105070809";
  auth::LoginInner req = BuildLoginRequest(in);
  EXPECT_EQ(req.authtype(), 1u);
  EXPECT_EQ(req.loginmode(), 1u);
  EXPECT_EQ(req.appkey(), "app");
  EXPECT_EQ(req.sig(), "SIG");
  EXPECT_EQ(req.field4(), 0);
  EXPECT_EQ(req.username(), "name");
  EXPECT_EQ(req.sdkversion(), "nover");
  EXPECT_EQ(req.networktype(), 7u);
  EXPECT_EQ(req.imei(), "no");
  EXPECT_EQ(req.devicetype(), 5u);
  EXPECT_EQ(req.subdevice(), "");
  EXPECT_EQ(req.timestamp(), "20240105070809");
  EXPECT_EQ(req.token(), "");
  EXPECT_EQ(req.acctype(), "sky-watch");
  EXPECT_EQ(req.uid(), "u1");
  EXPECT_EQ(req.deviceid(), "no");

  // The token alone moves both auth type and login mode from 1 to 2. The login parameters stay as
  // they were, so the second half checks only what changes.
  in.token = "TOK";
  in.device = DeviceInfo{"1.2.3", 7, "sub", "imei", "dev"};
  in.network_type = 6;
  req = BuildLoginRequest(in);
  EXPECT_EQ(req.authtype(), 2u);
  EXPECT_EQ(req.loginmode(), 2u);
  EXPECT_EQ(req.token(), "TOK");
  EXPECT_EQ(req.sdkversion(), "1.2.3");
  EXPECT_EQ(req.devicetype(), 7u);
  EXPECT_EQ(req.subdevice(), "sub");
  EXPECT_EQ(req.imei(), "imei");
  EXPECT_EQ(req.deviceid(), "dev");
  EXPECT_EQ(req.networktype(), 6u);
}

// The checks of a server-node reply, in their order.
TEST(ServerNodeReplyTest, ChecksInOrder) {
  // The srcip flag says whether an address was read, not which one. The message part is looked up
  // only in rows that fail.
  struct Case {
    const char* body;
    int code;
    bool srcip;
    size_t servers;
    const char* message_part;
  };
  // An unusable status code counts as a JSON error, while a readable one other than 0 or 200 is
  // returned as it is. The source address is kept even when the connectors are then refused.
  // Elements with wrongly typed fields or ports outside the range are skipped, so of five only the
  // last survives; an empty object, whose fields are merely absent, still counts as one server.
  const Case cases[] = {
      {"not json", TRANSPORT_ERR_JSON, false, 0, ",json parse failed when get server node body:"},
      {"[1,2]", TRANSPORT_ERR_JSON, false, 0, ",json parse failed"},
      {R"({"data":{}})", TRANSPORT_ERR_JSON, false, 0, "|code: -174007|reason:json key(statusCode)"},
      {R"({"statusCode":"200"})", TRANSPORT_ERR_JSON, false, 0, "json key(statusCode)"},
      {R"({"statusCode":4294967296})", TRANSPORT_ERR_JSON, false, 0, "json key(statusCode)"},
      {R"({"statusCode":401,"statusMsg":"bad sig"})", 401, false, 0, "|code:401|reason:bad sig body : "},
      {R"({"statusCode":500})", 500, false, 0, "|reason: body : "},
      {R"({"statusCode":200})", TRANSPORT_ERR_SERVER_NODES, false, 0, "json key(data)"},
      {R"({"statusCode":200,"data":[]})", TRANSPORT_ERR_SERVER_NODES, false, 0, "json key(data)"},
      {R"({"statusCode":0,"data":{"srcip":"1.2.3.4"}})", TRANSPORT_ERR_SERVER_NODES, true, 0,
       "json key(connectors)"},
      {R"({"statusCode":0,"data":{"srcip":"1.2.3.4","connectors":[]}})",
       TRANSPORT_ERR_SERVER_NODES, true, 0, "json key(connectors)"},
      {R"({"statusCode":0,"data":{"connectors":{"tcpIp":"a"}}})", TRANSPORT_ERR_SERVER_NODES,
       false, 0, "json key(connectors)"},
      {R"({"statusCode":200,"data":{"srcip":"1.2.3.4","connectors":[{"tcpIp":"127.0.0.1","tcpPort":8000}]}})",
       0, true, 1, ""},
      {R"({"statusCode":0,"data":{"srcip":5,"connectors":[{"tcpIp":"h","tcpPort":1},{"tcpIp":"g","tcpPort":2}]}})",
       0, false, 2, ""},
      // Unusable elements are skipped; none usable refuses the reply.
      {R"({"statusCode":0,"data":{"connectors":[1,{"tcpIp":7,"tcpPort":1},{"tcpIp":"x","tcpPort":70000},{"tcpIp":"x","tcpPort":-1},{"tcpIp":"y","tcpPort":9}]}})",
       0, false, 1, ""},
      {R"({"statusCode":0,"data":{"connectors":[null,"s",{"tcpPort":"1"}]}})",
       TRANSPORT_ERR_SERVER_NODES, false, 0, "json key(connectors)"},
      {R"({"statusCode":0,"data":{"connectors":[{}]}})", 0, false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ServerNodeReply r = ParseServerNodeReply(c.body, "DESC");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.srcip.has_value(), c.srcip);
    EXPECT_EQ(r.servers.size(), c.servers);
    if (c.code != 0) {
      EXPECT_NE(r.message.find(c.message_part), std::string::npos) << r.message;
      EXPECT_NE(r.message.find(" desc"), std::string::npos);
      // Searching backwards from position 0 can match only at the very start, so this checks the
      // prefix.
      EXPECT_EQ(r.message.rfind("Login: http response failed|code:", 0), 0u);
    } else {
      EXPECT_TRUE(r.message.empty());
    }
  }
}

// The names are given as "b" then "a", so sorting would show up: the gateway's order must survive.
// 65535 is the highest port there is and must not be cut or refused.
TEST(ServerNodeReplyTest, KeepsOrderAndValues) {
  const ServerNodeReply r = ParseServerNodeReply(
      R"({"statusCode":200,"data":{"srcip":"9.9.9.9","connectors":[{"tcpIp":"b","tcpPort":2},{"tcpIp":"a","tcpPort":65535}]}})",
      "");
  ASSERT_EQ(r.servers.size(), 2u);
  EXPECT_EQ(r.servers[0].first, "b");
  EXPECT_EQ(r.servers[0].second, 2);
  EXPECT_EQ(r.servers[1].first, "a");
  EXPECT_EQ(r.servers[1].second, 65535);
  EXPECT_EQ(r.srcip.value_or(""), "9.9.9.9");
}

TEST(DiscoveryBackoffTest, GrowsWithJitterAndFloor) {
  DiscoveryBackoff b(42);
  int64_t prev_nominal = 0;
  for (int k = 1; k <= 12; ++k) {
    const int64_t nominal = DiscoveryBackoff::NominalMs(k);
    // The k-th call draws from the k-th nominal delay, so the loop's k has to keep step with the
    // generator: exactly one call per round.
    const int64_t d = b.NextDelayMs();
    EXPECT_GE(d, DiscoveryBackoff::kFloorMs);
    // The jitter takes away at most half. With a nominal 30000, a delay lies between 15000 and
    // 30000.
    EXPECT_GE(d, nominal / 2);
    EXPECT_LE(d, nominal);
    EXPECT_GE(nominal, prev_nominal);
    prev_nominal = nominal;
  }
  EXPECT_EQ(DiscoveryBackoff::NominalMs(1), 1000);
  EXPECT_EQ(DiscoveryBackoff::NominalMs(2), 2000);
  // Plain doubling would give 32000 at the sixth step, so this is where the cap of 30000 takes
  // hold; step 40 shows that it stays there without overflow.
  EXPECT_EQ(DiscoveryBackoff::NominalMs(6), 30000);
  EXPECT_EQ(DiscoveryBackoff::NominalMs(40), 30000);
  b.Reset();
  // After twelve steps the next delay would be at least 15000. Staying within 1000 therefore
  // proves that Reset went back to the first step.
  EXPECT_LE(b.NextDelayMs(), 1000);
  // Jitter: two generators give different sequences.
  DiscoveryBackoff x(1), y(2);
  bool differ = false;
  // A single difference in six draws is enough, since two generators may well agree on one delay
  // by chance.
  for (int i = 0; i < 6; ++i) differ |= x.NextDelayMs() != y.NextDelayMs();
  EXPECT_TRUE(differ);
}
