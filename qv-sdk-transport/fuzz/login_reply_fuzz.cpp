// Fuzz target: the login reply's data as the access server sends it. Whatever
// it decodes to, the settings taken from it stay within their bounds (no
// heartbeat flood, a no-reply limit above the interval), and the session
// token it carries never shows in clear once masked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "LoginResp.pb.h"
#include "common/mask.h"
#include "frame_codec.h"
#include "network_manager_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(INT32_MAX)) return 0;
  auth::LoginRespInner reply;
  if (qv_transport_sdk::DecodeFrame(&reply, data, static_cast<int32_t>(size)) != 0) return 0;

  using qv_transport_sdk::HeartbeatTiming;
  const HeartbeatTiming t = qv_transport_sdk::ApplyServerHeartbeat(
      HeartbeatTiming{}, reply.hbrangeintervalms(), reply.hbrangetimeoutms());
  if (t.interval_ms < qv_transport_sdk::kMinHeartbeatIntervalMs) std::abort();
  if (t.noresp_max_ms < qv_transport_sdk::kMinNoReplyLimitMs) std::abort();
  if (t.interval_ms > t.noresp_max_ms / 2) std::abort();
  if (auto budget = qv_transport_sdk::BudgetFromLoginReply(reply.reconnmaxrangetimems(),
                                                           reply.reconnmaxcount())) {
    if (*budget < 0) std::abort();
  }

  const std::string& token = reply.token();
  qv_transport_sdk::SecretMasker masker;
  masker.Set({token});
  const std::string line = "onRecvLoginResp(token:" + token + ") " + token;
  const std::string masked = masker.Mask(line);
  bool checkable = token.size() >= qv_transport_sdk::kMinMaskedValueLength;
  for (char c : token) checkable &= c != '*' && c != '(' && c != ')' && (c < '0' || c > '9');
  if (checkable && masked.find(token) != std::string::npos) std::abort();
  if (masker.Mask(masked) != masked) std::abort();
  return 0;
}
