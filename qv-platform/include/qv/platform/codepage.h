#pragma once
// Text encodings: UTF-8, the ANSI and OEM code pages, and wide text.
//
// On this platform the ANSI and OEM code pages are settings (iconv charset
// names), both "UTF-8" unless changed. Wide text is std::wstring holding one
// Unicode code point per wchar_t.

#include <string>

namespace qv::platform {

enum class CodePage {
  kUtf8,
  kAnsi,
  kOem,
};

// Result of a conversion.
enum class ConvertStatus {
  kOk = 0,
  // The input holds a sequence that has no mapping (only reported in strict
  // mode, or for wide characters that are not Unicode code points in strict
  // mode; otherwise such input is replaced).
  kNoMapping,
  // Anything else: unknown charset setting, converter failure.
  kFailed,
};

constexpr const char* kDefaultCodePageCharset = "UTF-8";

// Environment variables that give the settings their initial values.
constexpr const char* kAnsiCodePageEnv = "QV_ANSI_CODEPAGE";
constexpr const char* kOemCodePageEnv = "QV_OEM_CODEPAGE";

// Settings, process-wide and thread-safe, initially taken from the
// environment variables above (UTF-8 when unset or empty). An empty name
// restores UTF-8.
void SetAnsiCodePage(const std::string& charset);
void SetOemCodePage(const std::string& charset);
std::string GetAnsiCodePage();
std::string GetOemCodePage();

// Strict mode reports invalid or unmappable input as kNoMapping instead of
// replacing it (the default replaces: invalid bytes become U+FFFD in wide
// text, unmappable characters become '?' in a code page).
void SetStrictConversion(bool strict);
bool GetStrictConversion();

// The iconv charset name used for a code page.
std::string CharsetOf(CodePage page);

// Both read their input up to its first zero character. An empty input gives
// an empty result and kOk. On failure `out` is left empty.
ConvertStatus ToWide(CodePage page, const std::string& in, std::wstring& out);
ConvertStatus FromWide(CodePage page, const std::wstring& in, std::string& out);

}  // namespace qv::platform
