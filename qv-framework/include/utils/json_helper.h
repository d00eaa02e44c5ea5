#pragma once
// JSON documents to compact text and back.

#include <json/json.h>

#include <string>

namespace qv_framework {

// Compact text: no blanks or line breaks, members in ascending key order,
// non-ASCII characters as UTF-8 (not \u escapes).
std::string JsonToString(const Json::Value& value);

// Parses `text` into *root (default reader settings: comments allowed, text
// after the first complete value ignored). Returns false and fills *errs with
// the parser's messages when the text does not parse. Null pointers are
// refused (false).
bool StringToJson(const std::string& text, Json::Value* root, std::string* errs);

}  // namespace qv_framework

using qv_framework::JsonToString;
using qv_framework::StringToJson;
