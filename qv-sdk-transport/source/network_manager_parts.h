// Pieces of the network manager that hold no threads: settings with source
// priority, login parameters, the SDK configuration table, range checks, the
// login request, the server-node reply and the discovery back-off.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Login.pb.h"

namespace qv_transport_sdk {

// Priority of the source of a setting; a lower source never replaces a
// higher one.
enum SettingSource : int32_t {
  SETTING_SOURCE_DEFAULT = 0,
  SETTING_SOURCE_SDK_CONFIG = 1,  // setSdkConfig and the login reply
  SETTING_SOURCE_LOCAL_CONFIG = 2,  // setLocalSdkConfig
};

template <typename T>
class SourcedValue {
 public:
  SourcedValue() = default;
  explicit SourcedValue(T value) : value_(std::move(value)) {}

  // False, and nothing changes, when `source` is below the stored source; an
  // equal source overwrites.
  bool Set(const T& value, int32_t source) {
    if (source < source_) return false;
    source_ = source;
    value_ = value;
    return true;
  }
  const T& Get() const { return value_; }
  int32_t Source() const { return source_; }

 private:
  int32_t source_ = SETTING_SOURCE_DEFAULT;
  T value_{};
};

struct LoginParams {
  std::string userId;
  std::string userName;
  std::string appId;
  std::string sig;
  std::string auth;
  std::string traceId;
  int32_t authType = 1;
};

struct DeviceInfo {
  std::string app_version_;
  int32_t device_type_ = 0;
  std::string sub_device_;
  std::string imei_;
  std::string device_id_;
};

// Reads the login parameters from a parsed JSON object: texts from strings,
// numbers and booleans; arrays and objects read as empty text.
LoginParams ReadLoginParams(const Json::Value& root, const std::string& trace_id);

// The SDK configuration keys that were present with an accepted JSON type.
struct SdkConfig {
  std::optional<std::string> apiGateWay;
  std::optional<std::string> requestHttpType;
  std::optional<uint32_t> requestHttpTimeout;
  std::optional<uint32_t> requestHttpConnectTimeout;
  std::optional<int32_t> reconnectMaxCount;
  std::optional<int32_t> reconnectMaxTimeout;
  std::optional<uint32_t> tcpConnectTimeout;
  std::optional<int32_t> reconnectTotalTime;
};
SdkConfig ReadSdkConfig(const Json::Value& root);

// Range limits of the numbers that callers and the server set.
constexpr int32_t kUnlimitedReconnectMs = 2147483647;
constexpr int64_t kReconnectMsPerCount = 4000;
// A login reply cannot make the client send heartbeats faster than this, nor
// give up on a reply sooner than two of these intervals.
constexpr int32_t kMinHeartbeatIntervalMs = 200;
constexpr int32_t kMinNoReplyLimitMs = 2 * kMinHeartbeatIntervalMs;

int32_t ClampToInt32(int64_t value);
// count x 4000 ms computed in 64 bits and clamped; 0 means unlimited.
// Negative counts give no value (a budget is never negative).
std::optional<int32_t> BudgetFromCount(int64_t count);
// ms as given, 0 means unlimited; negative gives no value.
std::optional<int32_t> BudgetFromTimeout(int64_t ms);
// The budget a login reply carries: field 11 in ms when not 0, else field 5
// x 4000 ms when not 0, else none.
std::optional<int32_t> BudgetFromLoginReply(uint32_t reconn_max_range_time_ms,
                                            uint32_t reconn_max_count);

struct HeartbeatTiming {
  int32_t interval_ms = 3000;
  int32_t noresp_max_ms = 10000;
};
// Takes the server's non-zero values, keeps the interval at or above
// kMinHeartbeatIntervalMs and at most half the no-reply limit (itself at least
// kMinNoReplyLimitMs), so that a missing reply is detected only after at least
// one more heartbeat could have been answered.
HeartbeatTiming ApplyServerHeartbeat(HeartbeatTiming current, uint32_t range_interval_ms,
                                     uint32_t range_timeout_ms);

// Everything the login request is built from.
struct LoginRequestInput {
  LoginParams params;
  DeviceInfo device;
  int32_t network_type = 0;
  std::string token;
  std::string module_type;
  std::string timestamp;  // fourteen digits of local time
};
auth::LoginInner BuildLoginRequest(const LoginRequestInput& input);

// Outcome of reading a server-node reply. `code` 0 means usable. `srcip` is
// set when the reply got as far as its source address (checks 1 to 4 passed),
// also when the connectors then fail.
struct ServerNodeReply {
  int code = 0;
  bool data_ok = false;  // "statusCode" and "data" passed: srcip was looked at
  std::string message;  // the composed failure text for the log
  std::optional<std::string> srcip;
  std::vector<std::pair<std::string, uint16_t>> servers;
  int skipped = 0;  // connector elements that were not usable
};
ServerNodeReply ParseServerNodeReply(const std::string& body, const std::string& desc);

// Spacing of the repeated discoveries of one re-login: attempt k waits a
// delay drawn from [nominal/2, nominal] with nominal = min(base x 2^(k-1),
// cap), never below the floor, counted from the start of the previous
// discovery.
class DiscoveryBackoff {
 public:
  static constexpr int64_t kFloorMs = 500;
  static constexpr int64_t kBaseMs = 1000;
  static constexpr int64_t kCapMs = 30000;

  DiscoveryBackoff();
  explicit DiscoveryBackoff(uint64_t seed);

  void Reset() { attempts_ = 0; }
  int attempts() const { return attempts_; }
  // The delay for the next discovery; each call counts one more attempt.
  int64_t NextDelayMs();
  // Nominal (upper) delay of attempt k, k >= 1.
  static int64_t NominalMs(int k);

 private:
  int attempts_ = 0;
  std::mt19937_64 rng_;
};

}  // namespace qv_transport_sdk
