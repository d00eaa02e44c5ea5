/*
 * Turns JSON and server values into checked settings, login messages and server lists, without
 * locks or network access. A single unusable value is left out, clamped or replaced by a default,
 * while a node reply that fails as a whole comes back with an error code and a message. Reconnect
 * budgets from different sources are brought to one unit, milliseconds, with one value for
 * unlimited. The backoff alone keeps state between calls: its attempt count sets the range for the
 * next delay.
 */
#include "network_manager_parts.h"

#include <algorithm>
#include <limits>

#include "transport_codes.h"
#include "utils/json_helper.h"

namespace qv_transport_sdk {

namespace {

constexpr uint32_t kDefaultNetworkType = 7;  // "OTHER"
constexpr uint32_t kDefaultDeviceType = 5;   // "pc windows"
constexpr uint32_t kMaxPort = 65535;

// Numbers and booleans are accepted as text, so a userId given as 42 becomes "42". The root must
// be an object or null, as JsonCpp does not allow a key lookup on other types; the callers check
// this.
std::string TextOf(const Json::Value& root, const char* key) {
  const Json::Value& v = root[key];
  if (v.isString()) return v.asString();
  if (v.isBool() || v.isNumeric()) return v.asString();
  return std::string();  // missing, null, array or object
}

std::string CodeText(int code) { return std::to_string(code); }

bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

LoginParams ReadLoginParams(const Json::Value& root, const std::string& trace_id) {
  LoginParams p;
  if (!root.isObject()) return p;
  p.userId = TextOf(root, "userId");
  p.userName = TextOf(root, "userName");
  p.appId = TextOf(root, "appId");
  p.sig = TextOf(root, "sig");
  p.auth = TextOf(root, "auth");
  p.traceId = trace_id;
  const Json::Value& at = root["authType"];
  // An authType of another type, such as the text "1", is ignored and the default stays.
  if (at.isInt()) p.authType = at.asInt();
  return p;
}

SdkConfig ReadSdkConfig(const Json::Value& root) {
  SdkConfig c;
  if (!root.isObject()) return c;
  auto text = [&](const char* key, std::optional<std::string>& out) {
    const Json::Value& v = root[key];
    if (v.isString()) out = v.asString();
  };
  // A value of the wrong type or range leaves the option empty, so that "not given" stays distinct
  // from zero; a timeout of -1 is not an unsigned number and is skipped.
  auto uint = [&](const char* key, std::optional<uint32_t>& out) {
    const Json::Value& v = root[key];
    if (v.isUInt()) out = v.asUInt();
  };
  auto sint = [&](const char* key, std::optional<int32_t>& out) {
    const Json::Value& v = root[key];
    if (v.isInt()) out = v.asInt();
  };
  text("apiGateWay", c.apiGateWay);
  text("requestHttpType", c.requestHttpType);
  uint("requestHttpTimeout", c.requestHttpTimeout);
  uint("requestHttpConnectTimeout", c.requestHttpConnectTimeout);
  sint("reconnectMaxCount", c.reconnectMaxCount);
  sint("reconnectMaxTimeout", c.reconnectMaxTimeout);
  uint("tcpConnectTimeout", c.tcpConnectTimeout);
  sint("reconnectTotalTime", c.reconnectTotalTime);
  return c;
}

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

std::optional<int32_t> BudgetFromCount(int64_t count) {
  if (count < 0) return std::nullopt;
  if (count == 0) return kUnlimitedReconnectMs;
  // Dividing the limit first avoids an overflow in the product below; a count this large is
  // unlimited anyway.
  if (count > std::numeric_limits<int64_t>::max() / kReconnectMsPerCount) {
    return kUnlimitedReconnectMs;
  }
  return std::min<int64_t>(count * kReconnectMsPerCount, kUnlimitedReconnectMs);
}

std::optional<int32_t> BudgetFromTimeout(int64_t ms) {
  if (ms < 0) return std::nullopt;
  if (ms == 0) return kUnlimitedReconnectMs;
  return std::min<int64_t>(ms, kUnlimitedReconnectMs);
}

std::optional<int32_t> BudgetFromLoginReply(uint32_t reconn_max_range_time_ms,
                                            uint32_t reconn_max_count) {
  // The time wins over the count. Zero means "not given" here, unlike in the two functions above,
  // where it means unlimited, so it must be sorted out before they are called.
  if (reconn_max_range_time_ms != 0) return BudgetFromTimeout(reconn_max_range_time_ms);
  if (reconn_max_count != 0) return BudgetFromCount(reconn_max_count);
  return std::nullopt;
}

HeartbeatTiming ApplyServerHeartbeat(HeartbeatTiming current, uint32_t range_interval_ms,
                                     uint32_t range_timeout_ms) {
  HeartbeatTiming t = current;
  if (range_interval_ms != 0) t.interval_ms = ClampToInt32(range_interval_ms);
  if (range_timeout_ms != 0) t.noresp_max_ms = ClampToInt32(range_timeout_ms);
  // The order matters: the reply limit is raised to its minimum first, because the interval is
  // then held to half of it. A limit of 30000 ms turns an interval of 20000 ms into 15000 ms, if
  // the minimums lie below these. Half the smallest limit must not be less than the smallest
  // interval, or std::clamp has no valid range.
  t.noresp_max_ms = std::max(t.noresp_max_ms, kMinNoReplyLimitMs);
  t.interval_ms = std::clamp(t.interval_ms, kMinHeartbeatIntervalMs, t.noresp_max_ms / 2);
  return t;
}

auth::LoginInner BuildLoginRequest(const LoginRequestInput& in) {
  // An empty token gives mode 1, any other mode 2, and the same number fills both authtype and
  // loginmode.
  const uint32_t mode = in.token.empty() ? 1 : 2;
  auth::LoginInner req;
  req.set_authtype(mode);
  req.set_appkey(in.params.appId);
  req.set_sig(in.params.sig);
  req.set_username(in.params.userName);
  req.set_sdkversion(in.device.app_version_.empty() ? "nover" : in.device.app_version_);
  req.set_loginmode(mode);
  req.set_networktype(in.network_type == 0 ? kDefaultNetworkType
                                           : static_cast<uint32_t>(in.network_type));
  req.set_imei(in.device.imei_.empty() ? "no" : in.device.imei_);
  req.set_devicetype(in.device.device_type_ == 0 ? kDefaultDeviceType
                                                 : static_cast<uint32_t>(in.device.device_type_));
  req.set_subdevice(in.device.sub_device_);
  req.set_timestamp(in.timestamp);
  req.set_token(in.token);
  req.set_acctype(in.module_type);
  req.set_uid(in.params.userId);
  req.set_deviceid(in.device.device_id_.empty() ? "no" : in.device.device_id_);
  return req;
}

// Checks from the outside in and returns at the first fault: JSON, statusCode, data, then the
// connectors. A server's own status code is passed on as the error code.
ServerNodeReply ParseServerNodeReply(const std::string& body, const std::string& desc) {
  ServerNodeReply r;
  Json::Value root;
  std::string err;
  const bool parsed = qv_framework::StringToJson(body, &root, &err);
  if (!parsed || !root.isObject()) {
    r.code = TRANSPORT_ERR_JSON;
    r.message = "Login: http response failed|code:" + CodeText(r.code) + "|reason:" + err +
                ",json parse failed when get server node body:" + body + " desc:" + desc;
    return r;
  }
  const Json::Value& status = root["statusCode"];
  if (!status.isInt()) {
    r.code = TRANSPORT_ERR_JSON;
    r.message = "Login: http response failed|code: " + CodeText(r.code) +
                "|reason:json key(statusCode) not valid when get server node body:" + body +
                " desc:" + desc;
    return r;
  }
  const int status_code = status.asInt();
  // Both 0 and 200 count as success, so neither is passed on as an error code.
  if (status_code != 0 && status_code != 200) {
    const Json::Value& msg = root["statusMsg"];
    r.code = status_code;
    r.message = "Login: http response failed|code:" + CodeText(status_code) +
                "|reason:" + (msg.isString() ? msg.asString() : std::string()) +
                " body : " + body + " desc : " + desc;
    return r;
  }
  const Json::Value& data = root["data"];
  if (!data.isObject()) {
    r.code = TRANSPORT_ERR_SERVER_NODES;
    r.message = "Login: http response failed|code:" + CodeText(r.code) +
                "|reason:json key(data) not valid when get server node body:" + body +
                " desc:" + desc;
    return r;
  }
  r.data_ok = true;
  const Json::Value& srcip = data["srcip"];
  if (srcip.isString()) r.srcip = srcip.asString();

  const Json::Value& connectors = data["connectors"];
  if (connectors.isArray()) {
    for (const Json::Value& c : connectors) {
      if (!c.isObject()) {
        ++r.skipped;
        continue;
      }
      const Json::Value& ip = c["tcpIp"];
      const Json::Value& port = c["tcpPort"];
      // An address with control characters is no address, and would
      // reach the transport's log lines as it is.
      const bool ip_ok = (ip.isString() && !HasControlCharacter(ip.asString())) || ip.isNull();
      // A missing port is accepted as 0 and a missing address as an empty text, whereas a port of
      // 70000 makes the entry count as skipped.
      const bool port_ok = port.isNull() || (port.isUInt() && port.asUInt() <= kMaxPort);
      if (!ip_ok || !port_ok) {
        ++r.skipped;
        continue;
      }
      r.servers.emplace_back(ip.isString() ? ip.asString() : std::string(),
                             static_cast<uint16_t>(port.isNull() ? 0 : port.asUInt()));
    }
  }
  // One usable entry is enough. If all were skipped or the array is missing, the reply fails,
  // though data_ok and srcip stay set.
  if (r.servers.empty()) {
    r.code = TRANSPORT_ERR_SERVER_NODES;
    r.message = "Login: http response failed|code:" + CodeText(r.code) + "|reason:" +
                "json key(connectors) not valid when get server node body:" + body +
                " desc:" + desc;
  }
  return r;
}

DiscoveryBackoff::DiscoveryBackoff() : rng_(std::random_device{}()) {}
// A fixed seed gives a repeatable sequence of delays.
DiscoveryBackoff::DiscoveryBackoff(uint64_t seed) : rng_(seed) {}

int64_t DiscoveryBackoff::NominalMs(int k) {
  int64_t nominal = kBaseMs;
  // Doubles for each attempt after the first: the base, twice the base, four times the base. The
  // loop stops at the cap, so a high attempt count cannot overflow.
  for (int i = 1; i < k && nominal < kCapMs; ++i) nominal *= 2;
  return std::min(nominal, kCapMs);
}

int64_t DiscoveryBackoff::NextDelayMs() {
  ++attempts_;
  const int64_t nominal = NominalMs(attempts_);
  // The random pick spreads out clients that lost their server at the same moment. A nominal 4000
  // ms gives 2000 to 4000 ms, and the floor applies to the result.
  std::uniform_int_distribution<int64_t> pick(nominal / 2, nominal);
  return std::max(pick(rng_), kFloorMs);
}

}  // namespace qv_transport_sdk
