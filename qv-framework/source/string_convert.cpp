/*
 * Converts text between UTF-8, the ANSI and OEM code pages and wide strings, and adds helpers for
 * trace ids, null strings and socket addresses. Conversions between two narrow encodings go
 * through the wide form. The private helpers turn a status other than kOk into a ConvertError, so
 * callers never receive a partial result.
 */
#include "utils/string_convert.h"

#include <cstdio>

#include "qv/platform/codepage.h"
#include "qv/platform/guid.h"
#include "qv/platform/socket.h"

namespace qv_framework {

namespace {

using qv::platform::CodePage;
using qv::platform::ConvertStatus;

// Maps a failed conversion to its fixed text. `no_mapping_text` is null for
// conversions that do not tell that case apart.
[[noreturn]] void ThrowFor(ConvertStatus status, const char* no_mapping_text) {
  if (status == ConvertStatus::kNoMapping && no_mapping_text != nullptr) throw ConvertError(no_mapping_text);
  throw ConvertError(kErrConversion);
}

std::wstring ToWide(CodePage page, const std::string& text, const char* no_mapping_text) {
  std::wstring out;
  const ConvertStatus status = qv::platform::ToWide(page, text, out);
  if (status != ConvertStatus::kOk) ThrowFor(status, no_mapping_text);
  return out;
}

std::string FromWide(CodePage page, const std::wstring& text, const char* no_mapping_text) {
  std::string out;
  const ConvertStatus status = qv::platform::FromWide(page, text, out);
  if (status != ConvertStatus::kOk) ThrowFor(status, no_mapping_text);
  return out;
}

}  // namespace

std::wstring Utf8ToWide(const std::string& text) { return ToWide(CodePage::kUtf8, text, kErrInvalidUtf8); }
std::wstring AnsiToWide(const std::string& text) { return ToWide(CodePage::kAnsi, text, kErrInvalidAnsi); }
// Passes no special text, so even kNoMapping is reported as kErrConversion.
std::string WideToUtf8(const std::wstring& text) { return FromWide(CodePage::kUtf8, text, nullptr); }
std::string AnsiToUtf8(const std::string& text) { return WideToUtf8(AnsiToWide(text)); }
std::string WideToOem(const std::wstring& text) { return FromWide(CodePage::kOem, text, kErrInvalidUnicode); }
// The error text tells the failing step: kNoMapping gives kErrInvalidUtf8 while reading and
// kErrInvalidUnicode while writing the OEM form.
std::string Utf8ToOem(const std::string& text) { return WideToOem(Utf8ToWide(text)); }

std::string CreateTraceId() {
  // One per message on the hot paths: a thread's own generator and a
  // hand-written hex form, no system call and no formatting engine.
  const qv::platform::Guid g = qv::platform::NewGuidFast();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(32, '0');
  size_t at = 0;
  // Writes the highest hex digit first and keeps leading zeros: put(0x1A2B, 4) shifts by 12, 8, 4
  // and 0 to give "1A2B", and put(5, 2) gives "05". The digit counts below must add up to the 32
  // characters of `text`: 8 + 4 + 4 + 8 * 2.
  auto put = [&](uint64_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) text[at++] = kHex[(value >> shift) & 0xF];
  };
  put(g.data1, 8);
  put(g.data2, 4);
  put(g.data3, 4);
  for (uint8_t byte : g.data4) put(byte, 2);
  return text;
}

const char* NullToEmpty(const char* text) { return text != nullptr ? text : ""; }

void AddrToString(const sockaddr* addr, std::string& address, uint32_t& port) {
  uint32_t length = 0;
  qv::platform::NumericAddress(addr, address, port, length);
}

void GetPeerAddress(int socket, std::string& address, uint32_t& port, uint32_t* family) {
  uint16_t peer_family = 0;
  // A failure is not signalled and leaves *family as it was, so the caller should initialise it.
  if (!qv::platform::PeerAddress(socket, address, port, &peer_family)) return;
  if (family != nullptr) *family = peer_family;
}

}  // namespace qv_framework
