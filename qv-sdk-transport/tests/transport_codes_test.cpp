/*
 * Pins the numbers and texts that the transport code helpers give out, so that a renumbered
 * constant or reworded name fails here. Each test runs a table of inputs and expected results
 * through one or two helpers, and the name tables also step outside the known range to check the
 * fallback. The helpers are called directly, with no client and no state carried between tests.
 */
#include "transport_codes.h"

#include <gtest/gtest.h>

namespace qv_transport_sdk {
namespace {

// The values have gaps, for example from -174017 to -174019, so a constant cannot be found by
// counting on from its neighbour.
TEST(TransportCodes, ResultCodesKeepTheirValues) {
  const struct {
    int code;
    int value;
  } cases[] = {
      {TRANSPORT_ERR_INVALID_PARAMS, -174001},   {TRANSPORT_ERR_ALREADY_INIT, -174004},
      {TRANSPORT_ERR_ENCODE, -174005},           {TRANSPORT_ERR_DECODE, -174006},
      {TRANSPORT_ERR_JSON, -174007},             {TRANSPORT_ERR_NOT_CONNECTED, -174008},
      {TRANSPORT_ERR_NOT_LOGIN, -174009},        {TRANSPORT_ERR_LOGINING, -174010},
      {TRANSPORT_ERR_ALREADY_LOGIN, -174011},    {TRANSPORT_ERR_SERVER_NODES, -174012},
      {TRANSPORT_ERR_TIMEOUT, -174013},          {TRANSPORT_ERR_HEARTBEAT_TIMEOUT, -174014},
      {TRANSPORT_ERR_CONNECT, -174015},          {TRANSPORT_ERR_CONNECT_TIMEOUT, -174016},
      {TRANSPORT_ERR_HTTP, -174017},             {TRANSPORT_ERR_SEND, -174019},
      {TRANSPORT_ERR_HEARTBEAT_SEND, -174029},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.code);
}

// Statuses 0 to 7 have names. The casts of 8 and -1 check that a number without an enumerator
// gives a fallback text.
TEST(TransportCodes, LoginStatusNames) {
  const struct {
    int status;
    const char* name;
  } cases[] = {
      {0, "LOGIN_STATUS_NO"},        {1, "LOGIN_STATUS_LOGINING"},
      {2, "LOGIN_STATUS_SUCCESS"},   {3, "LOGIN_STATUS_LOGOUTING"},
      {4, "LOGIN_STATUS_FAILED"},    {5, "LOGIN_STATUS_RELOGINING"},
      {6, "LOGIN_STATUS_RELOGINTIMEOUT"}, {7, "LOGIN_STATUS_FROCE_RECONNECT"},
      {8, "undefined"},              {-1, "undefined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.name, LoginStatusName(static_cast<LoginStatus>(c.status))) << c.status;
  }
}

// Events 0 to 11 have texts, which also appear as the status value in the JSON checked by
// EventDescriptionJson, so rewording one changes both.
TEST(TransportCodes, NetworkEventTexts) {
  const struct {
    int event;
    const char* text;
  } cases[] = {
      {0, "not login"},          {1, "logging"},
      {2, "login success"},      {3, "login fail"},
      {4, "relogging"},          {5, "relogin success"},
      {6, "relogin time run out"}, {7, "relogin fail"},
      {8, "kicked out"},         {9, "connect lost"},
      {10, "reconnect with cached tcp addr"}, {11, "network available"},
      {12, "undefined"},         {-1, "undefined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, NetworkEventDesc(static_cast<NetworkEvent>(c.event))) << c.event;
  }
}

TEST(TransportCodes, DeviceAndNetworkTypeNames) {
  // The position in the array is the type number. Types 1 to 8 are named, while 0 and 9 check the
  // fallback on both sides of that range.
  const char* const devices[] = {"undefined", "android", "ios",    "ios pad",  "android pad",
                                 "pc windows", "h5 web", "pc mac", "applet",   "undefined"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(devices[i], DeviceTypeName(i)) << i;
  EXPECT_EQ("undefined", DeviceTypeName(-3));
  // The default device type must name the same device as entry 5.
  EXPECT_EQ("pc windows", DeviceTypeName(kDeviceTypeDefault));

  // Same scheme as the devices, but the fallback text is "Invalid"; "NONE" is a real type with
  // number 1.
  const char* const networks[] = {"Invalid", "NONE", "2G",    "3G",   "4G",
                                  "5G",      "WIFI", "OTHER", "WWAN", "Invalid"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(networks[i], NetworkTypeName(i)) << i;
  EXPECT_EQ("Invalid", NetworkTypeName(-1));
  EXPECT_EQ("OTHER", NetworkTypeName(kNetworkTypeDefault));
}

// Inputs are matched as whole numbers, not as bit flags: 1 and 16 each become -174015, but 17,
// which has both bits set, comes back unchanged. 128 turns into 0, and codes that are already in
// the SDK's own range pass through.
TEST(TransportCodes, MapTransportError) {
  const struct {
    int in;
    int out;
  } cases[] = {
      {1, -174015},  {2, -174015}, {16, -174015}, {32, -174015}, {64, -174016},
      {128, 0},      {17, 17},     {0, 0},        {3, 3},        {-174014, -174014},
      {-174029, -174029},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, MapTransportError(c.in)) << c.in;
}

TEST(TransportCodes, EventDescriptionJson) {
  const struct {
    NetworkEvent event;
    const char* desc;
    const char* extra;
    const char* sessionId;
    const char* srcip;
    const char* json;
  } cases[] = {
      {NETWORK_LOGIN_START, "Login Function", "traceid:0123456789ABCDEF0123456789ABCDEF", "", "",
       R"({"desc":"Login Function","extra":"traceid:0123456789ABCDEF0123456789ABCDEF",)"
       R"("sessionId":"","srcip":"","status":"logging"})"},
      {NETWORK_CONNECT_LOST, "line\nbreak", "", "tok", "10.0.0.1",
       R"({"desc":"line\nbreak","extra":"","sessionId":"tok","srcip":"10.0.0.1",)"
       R"("status":"connect lost"})"},
      {NETWORK_RELOGIN_TIMEOUT, R"(["a","b"])", "", "", "",
       R"({"desc":"[\"a\",\"b\"]","extra":"","sessionId":"","srcip":"",)"
       R"("status":"relogin time run out"})"},
      {NETWORK_LOGIN_FAILED, "\xC3\xA9", "", "", "", "{\"desc\":\"\xC3\xA9\",\"extra\":\"\","
       "\"sessionId\":\"\",\"srcip\":\"\",\"status\":\"login fail\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.json, MakeNetworkEventDescription(c.event, c.desc, c.extra, c.sessionId, c.srcip));
  }
}

}  // namespace
}  // namespace qv_transport_sdk
