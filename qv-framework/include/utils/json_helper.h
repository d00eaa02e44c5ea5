#pragma once
// JSON documents to compact text and back.

#include <json/json.h>

#include <string>

namespace qv_framework {

// Compact text: no blanks or line breaks, members in ascending key order,
// non-ASCII characters as UTF-8 (not \u escapes).
std::string JsonToString(const Json::Value& value);

// Arrays and objects nested deeper than this are refused before parsing:
// the reader recurses once per level, and jsoncpp's own limit (1000) is
// reported by throwing.
constexpr int kJsonMaxDepth = 64;

// Parses `text`, which must hold exactly one JSON document, into *root:
// blanks and comments may surround it (comments are not kept), anything else
// after it (a second document, stray words) fails the parse. Returns false
// and fills *errs with the parser's messages when the text does not parse or
// nests deeper than kJsonMaxDepth. Never throws: an exception of the reader
// becomes a false result with its message. Null pointers are refused (false).
// Each thread parses with a reader of its own, built on its first call.
bool StringToJson(const std::string& text, Json::Value* root, std::string* errs);

// Whether StringToJson would take `text`, without building the document. The
// answer is always StringToJson's; for the plain texts hosts send (objects,
// arrays, strings without \u escapes or control characters, numbers without
// exponents of up to 24 characters, true, false, null, blanks between) it
// comes from one pass over the text, and any other text is parsed to find
// out. For callers that only refuse what is not JSON.
bool IsJsonText(const std::string& text);

}  // namespace qv_framework

using qv_framework::JsonToString;
using qv_framework::StringToJson;
