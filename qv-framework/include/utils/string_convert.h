#pragma once
// Text conversions between UTF-8, the ANSI and OEM code pages and wide text;
// trace ids; text form of socket addresses.
//
// The conversions throw ConvertError (a std::runtime_error) with these texts:
//   Utf8ToWide  "Invalid UTF-8 sequence."   / "Error in conversion." / "Error in conversion!"
//   AnsiToWide  "Invalid ACSII sequence."   / "Error in conversion." / "Error in conversion!"
//   WideToUtf8  "Error in conversion."      / "Error in conversion!"
//   WideToOem   "Invalid UNICODE sequence." / "Error in conversion." / "Error in conversion!"
// Invalid input is replaced (U+FFFD, or '?' in a code page) unless strict
// conversion is switched on in the platform layer (qv/platform/codepage.h).

#include <cstdint>
#include <stdexcept>
#include <string>

struct sockaddr;

namespace qv_framework {

constexpr const char* kErrInvalidUtf8 = "Invalid UTF-8 sequence.";
constexpr const char* kErrInvalidAnsi = "Invalid ACSII sequence.";
constexpr const char* kErrInvalidUnicode = "Invalid UNICODE sequence.";
constexpr const char* kErrConversion = "Error in conversion.";
constexpr const char* kErrConversionLength = "Error in conversion!";

class ConvertError : public std::runtime_error {
 public:
  explicit ConvertError(const char* what) : std::runtime_error(what) {}
};

std::wstring Utf8ToWide(const std::string& text);
std::wstring AnsiToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
std::string AnsiToUtf8(const std::string& text);
std::string WideToOem(const std::wstring& text);
std::string Utf8ToOem(const std::string& text);

// A new GUID as 32 upper-case hexadecimal digits without separators.
std::string CreateTraceId();

// `text`, or "" when it is null.
const char* NullToEmpty(const char* text);

// Numeric host text and port (host order) of a socket address. The port is
// stored for IPv4 and IPv6 only; the text is replaced only when it could be
// made. A null address changes nothing.
void AddrToString(const sockaddr* addr, std::string& address, uint32_t& port);

// The peer address of a connected socket; `family` may be null. Nothing is
// changed when the socket has no peer.
void GetPeerAddress(int socket, std::string& address, uint32_t& port, uint32_t* family);

}  // namespace qv_framework

using qv_framework::AddrToString;
using qv_framework::AnsiToUtf8;
using qv_framework::AnsiToWide;
using qv_framework::CreateTraceId;
using qv_framework::GetPeerAddress;
using qv_framework::NullToEmpty;
using qv_framework::Utf8ToOem;
using qv_framework::Utf8ToWide;
using qv_framework::WideToOem;
using qv_framework::WideToUtf8;
