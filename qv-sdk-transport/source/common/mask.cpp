#include "common/mask.h"

#include <json/json.h>

#include <memory>

#include "utils/json_helper.h"

namespace qv_transport_sdk {

namespace {

bool IsListed(std::string_view name, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (key == name) return true;
  }
  return false;
}

std::string MaskedValueText(const Json::Value& value) {
  if (value.isString()) return MaskSecret(value.asString());
  if (value.isNull()) return "";
  return MaskSecret(qv_framework::JsonToString(value));
}

void MaskMembers(Json::Value& value, std::initializer_list<std::string_view> keys) {
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      Json::Value& member = value[name];
      if (IsListed(name, keys)) {
        member = MaskedValueText(member);
      } else {
        MaskMembers(member, keys);
      }
    }
  } else if (value.isArray()) {
    for (Json::Value& element : value) MaskMembers(element, keys);
  }
}

}  // namespace

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return std::string();
  return "***(" + std::to_string(secret.size()) + ")";
}

std::string MaskBytes(const void* data, size_t length) {
  if (data == nullptr || length == 0) return std::string();
  return "***(" + std::to_string(length) + ")";
}

std::string MaskJsonMembers(std::string_view jsonText, std::initializer_list<std::string_view> keys) {
  Json::Value root;
  std::string errors;
  if (jsonText.empty() || !qv_framework::StringToJson(std::string(jsonText), &root, &errors) ||
      !root.isObject()) {
    return MaskSecret(jsonText);
  }
  MaskMembers(root, keys);
  return qv_framework::JsonToString(root);
}

std::string MaskQueryParams(std::string_view url, std::initializer_list<std::string_view> names) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  const size_t fragment = url.find('#', query);
  const size_t end = fragment == std::string_view::npos ? url.size() : fragment;

  std::string out(url.substr(0, query + 1));
  size_t pos = query + 1;
  while (pos <= end) {
    size_t amp = url.find('&', pos);
    if (amp == std::string_view::npos || amp > end) amp = end;
    std::string_view pair = url.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && IsListed(pair.substr(0, eq), names)) {
      out.append(pair.substr(0, eq + 1));
      out.append(MaskSecret(pair.substr(eq + 1)));
    } else {
      out.append(pair);
    }
    if (amp == end) break;
    out.push_back('&');
    pos = amp + 1;
  }
  out.append(url.substr(end));
  return out;
}

}  // namespace qv_transport_sdk
