/*
 * Writes a JsonValue tree as text by recursion: Dump starts an empty string and DumpTo appends to
 * it, calling itself for array items and object members. Strings and object keys share one
 * escaping routine. TruncateToInt32 stands apart and prepares floating-point figures for integer
 * fields.
 */
#include "json_text.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace lumora_addon {

namespace {
constexpr unsigned char kLastControlChar = 0x1f;
}  // namespace

void AppendJsonString(const std::string& text, std::string& out) {
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not become negative and pass the
    // control-character test.
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    switch (ch) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (ch <= kLastControlChar) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else if (ch == 0xe2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // U+2028 and U+2029 are valid JSON but break JavaScript string literals.
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Skips two of the three UTF-8 bytes; the loop's own increment passes the first.
      i += 2;
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
}

void JsonValue::DumpTo(std::string& out) const {
  switch (kind_) {
    case Kind::kNull:
      out += "null";
      break;
    case Kind::kBool:
      out += bool_ ? "true" : "false";
      break;
    case Kind::kInt:
      out += std::to_string(int_);
      break;
    case Kind::kNumber:
      if (std::isfinite(number_)) {
        char buf[32];
        // 17 significant digits let a double be read back exactly, at the price of texts such as
        // 0.10000000000000001 for 0.1.
        std::snprintf(buf, sizeof buf, "%.17g", number_);
        out += buf;
      } else {
        out += "null";
      }
      break;
    case Kind::kString:
      AppendJsonString(string_, out);
      break;
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& item : array_) {
        if (!first) out += ", ";
        first = false;
        item.DumpTo(out);
      }
      out += ']';
      break;
    }
    case Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : object_) {
        if (!first) out += ", ";
        first = false;
        AppendJsonString(key, out);
        out += ": ";
        item.DumpTo(out);
      }
      out += '}';
      break;
    }
  }
}

std::string JsonValue::Dump() const {
  std::string out;
  DumpTo(out);
  return out;
}

int32_t TruncateToInt32(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  // The range is checked before the cast, since converting an out-of-range double to int32_t is
  // undefined. Within range, -2.9 gives -2.
  if (value >= kMax) return std::numeric_limits<int32_t>::max();
  if (value <= kMin) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::trunc(value));
}

}  // namespace lumora_addon
