/*
 * Replaces credentials in texts meant for the log by a mark that keeps just their length, and
 * escapes or checks texts that go into a request's URL or headers. The functions share no state;
 * MaskSessionId relies on MaskSecret for its replacements.
 */
#include "sky_watch_mask.h"

#include <json/json.h>

#include "utils/json_helper.h"

namespace qv_sky_watch {

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return std::string();
  return "***(" + std::to_string(secret.size()) + ")";
}

std::string MaskSessionId(std::string_view jsonDesc) {
  Json::Value root;
  std::string errors;
  if (jsonDesc.empty() || !qv_framework::StringToJson(std::string(jsonDesc), &root, &errors) ||
      !root.isObject()) {
    return MaskSecret(jsonDesc);
  }
  if (root.isMember("sessionId")) {
    const Json::Value& id = root["sessionId"];
    root["sessionId"] = id.isString() ? MaskSecret(id.asString())
                                      : MaskSecret(qv_framework::JsonToString(id));
  }
  return qv_framework::JsonToString(root);
}

std::string EscapeUrlPart(std::string_view text, bool slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // As a signed char, a UTF-8 byte such as 0xC3 would be negative, pass for a control character
    // and give a wrong index into kHex.
    const unsigned char u = static_cast<unsigned char>(c);
    const bool escape = u < 0x20 || u == 0x7f || c == ' ' || c == '&' || c == '#' || c == '?' ||
                        c == '%' || (slash && c == '/');
    if (escape) {
      // The two halves of the byte become hex digits: '&' is 0x26 and gives "%26".
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0f]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace qv_sky_watch
