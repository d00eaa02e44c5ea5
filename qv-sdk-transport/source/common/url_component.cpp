/*
 * Percent-encodes a caller's text in one pass, letting NeedsEncoding decide for each byte.
 */
#include "common/url_component.h"

namespace qv_transport_sdk {

namespace {

bool NeedsEncoding(unsigned char c) {
  switch (c) {
    case '&': case '#': case '?': case '%': case ' ':
      return true;
    default:
      // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would pass the <
      // 0x20 test.
      return c < 0x20 || c == 0x7f;
  }
}

}  // namespace

std::string EncodeUrlComponent(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (NeedsEncoding(c)) {
      out.push_back('%');
      // '&' is 0x26, so it becomes "%26".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace qv_transport_sdk
