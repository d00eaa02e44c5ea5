/*
 * Cuts text to a byte limit and appends its full length when something was cut; PeerText also
 * escapes control bytes.
 */
#include "utils/log_text.h"

namespace qv_framework {

std::string PeerText(std::string_view text, size_t max) {
  static const char kHex[] = "0123456789abcdef";
  const std::string_view shown = text.substr(0, max);
  std::string out;
  out.reserve(shown.size() + 24);
  for (const char c : shown) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test below.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  // The limit counts input bytes, before escaping: seven bytes with max 4 show four, then "...(7
  // bytes)".
  if (text.size() > shown.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string BoundedText(std::string_view text, size_t max) {
  // Text of exactly max bytes stays whole.
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + "...(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace qv_framework
