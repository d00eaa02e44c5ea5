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
std::string WideToUtf8(const std::wstring& text) { return FromWide(CodePage::kUtf8, text, nullptr); }
std::string AnsiToUtf8(const std::string& text) { return WideToUtf8(AnsiToWide(text)); }
std::string WideToOem(const std::wstring& text) { return FromWide(CodePage::kOem, text, kErrInvalidUnicode); }
std::string Utf8ToOem(const std::string& text) { return WideToOem(Utf8ToWide(text)); }

std::string CreateTraceId() {
  const qv::platform::Guid g = qv::platform::NewGuid();
  char text[33];
  std::snprintf(text, sizeof(text), "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return std::string(text);
}

const char* NullToEmpty(const char* text) { return text != nullptr ? text : ""; }

void AddrToString(const sockaddr* addr, std::string& address, uint32_t& port) {
  uint32_t length = 0;
  qv::platform::NumericAddress(addr, address, port, length);
}

void GetPeerAddress(int socket, std::string& address, uint32_t& port, uint32_t* family) {
  uint16_t peer_family = 0;
  if (!qv::platform::PeerAddress(socket, address, port, &peer_family)) return;
  if (family != nullptr) *family = peer_family;
}

}  // namespace qv_framework
