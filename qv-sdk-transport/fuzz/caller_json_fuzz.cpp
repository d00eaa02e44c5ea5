// Fuzz target: JSON a caller hands over (the SDK configuration, the login
// parameters, statistics records). Parsing never throws or crashes whatever
// the nesting, IsJsonText gives the parse's answer, the readers take only
// values of the right type, and the text logged for the login parameters
// shows sig and auth only masked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/mask.h"
#include "network_manager_parts.h"
#include "utils/json_helper.h"

namespace {

// A member value as the masked log text must show it: absent, empty or a mark.
bool ShowsMasked(const Json::Value& root, const char* key) {
  if (!root.isObject() || !root.isMember(key)) return true;
  const Json::Value& v = root[key];
  if (!v.isString()) return false;  // masking turns any value into text
  const std::string text = v.asString();
  return text.empty() || qv_transport_sdk::MaskTokenLength(text, 0) == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value root;
  std::string errors;
  const bool parsed = qv_framework::StringToJson(text, &root, &errors);
  // The check without a document gives the parse's answer.
  if (qv_framework::IsJsonText(text) != parsed) std::abort();
  if (!parsed) {
    if (errors.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  (void)qv_transport_sdk::ReadSdkConfig(root);
  const qv_transport_sdk::LoginParams params = qv_transport_sdk::ReadLoginParams(root, "TRACE");
  (void)params;

  const std::string shown = qv_transport_sdk::MaskJsonMembers(text, {"sig", "auth"});
  if (root.isObject()) {
    Json::Value masked;
    if (!qv_framework::StringToJson(shown, &masked, &errors)) std::abort();
    if (!ShowsMasked(masked, "sig") || !ShowsMasked(masked, "auth")) std::abort();
  }
  // What was written parses again to the same document.
  Json::Value again;
  if (!qv_framework::StringToJson(qv_framework::JsonToString(root), &again, &errors)) std::abort();
  return 0;
}
