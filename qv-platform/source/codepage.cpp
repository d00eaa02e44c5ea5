/*
 * Converts text between a named narrow charset and wchar_t strings through iconv. CharsetOf maps a
 * CodePage to a charset name, taken from two mutex-guarded settings that start from the
 * environment; ToWide and FromWide then open a Converter for that one call and run the text
 * through it. Both stop at the first NUL, in the input and in the result, and leave out empty
 * unless they return kOk. A process-wide flag selects whether bad input ends the call with
 * kNoMapping or is replaced.
 */
#include "qv/platform/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <mutex>
#include <vector>

namespace qv::platform {

namespace {

constexpr const char* kWideCharset = "WCHAR_T";
constexpr wchar_t kWideReplacement = 0xFFFD;
constexpr wchar_t kCodePageReplacement = L'?';
constexpr size_t kChunkBytes = 4096;

std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(kDefaultCodePageCharset);
}

// Function-local so that conversions from other static initialisers see it.
struct Settings {
  std::mutex lock;
  std::string ansi = FromEnvironment(kAnsiCodePageEnv);
  std::string oem = FromEnvironment(kOemCodePageEnv);
};

// The environment is read once, on the first call; after that only the setters change the names.
Settings& TheSettings() {
  static Settings settings;
  return settings;
}
std::atomic<bool> g_strict{false};

// Owns one iconv descriptor.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of [in, in + in_size) and appends to out. On an invalid or
  // unconvertible input unit, calls on_bad(out) and skips `bad_skip` bytes;
  // returns false when on_bad refuses or the converter fails otherwise.
  template <typename OnBad>
  bool Run(const char* in, size_t in_size, size_t bad_skip, std::vector<char>& out, OnBad on_bad) {
    char* src = const_cast<char*>(in);
    size_t left = in_size;
    char chunk[kChunkBytes];
    while (true) {
      char* dst = chunk;
      size_t room = sizeof(chunk);
      if (left == 0) {
        // Input used up: write what a stateful encoding still holds.
        const size_t rc = iconv(cd_, nullptr, nullptr, &dst, &room);
        out.insert(out.end(), chunk, dst);
        if (rc != static_cast<size_t>(-1)) return true;
        if (errno == E2BIG) continue;
        return false;
      }
      const size_t rc = iconv(cd_, &src, &left, &dst, &room);
      // Appended before the result is examined: iconv may have converted good input ahead of a bad
      // unit, and the replacement has to land after it.
      out.insert(out.end(), chunk, dst);
      if (rc != static_cast<size_t>(-1)) continue;
      // The chunk is full and iconv has already moved src and left, so the next round goes on from
      // there. With a 4-byte wchar_t, 2000 ASCII letters make 8000 bytes and need at least two
      // rounds.
      if (errno == E2BIG) continue;
      // EINVAL means the input ends inside a multibyte sequence; it is handled like an invalid
      // one.
      if (errno == EILSEQ || errno == EINVAL) {
        if (!on_bad(out)) return false;
        const size_t skip = std::min(bad_skip, left);
        src += skip;
        left -= skip;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        continue;
      }
      return false;
    }
  }

 private:
  iconv_t cd_;
};

bool IsCodePoint(wchar_t c) {
  // The unsigned cast turns a negative wchar_t into a huge value, so the upper bound rejects it as
  // well. 0x1F600 passes; the surrogate 0xD83D does not.
  const auto v = static_cast<uint32_t>(c);
  return v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF);
}

bool IsUtf8Charset(const std::string& charset) {
  std::string lower;
  for (char c : charset) {
    if (c != '-' && c != '_') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower == "utf8";
}

}  // namespace

// An empty name selects the built-in default, not the environment's value. The name is not checked
// here: one that iconv does not know makes later conversions of non-empty text return kFailed.
void SetAnsiCodePage(const std::string& charset) {
  Settings& settings = TheSettings();
  std::lock_guard<std::mutex> guard(settings.lock);
  settings.ansi = charset.empty() ? kDefaultCodePageCharset : charset;
}

void SetOemCodePage(const std::string& charset) {
  Settings& settings = TheSettings();
  std::lock_guard<std::mutex> guard(settings.lock);
  settings.oem = charset.empty() ? kDefaultCodePageCharset : charset;
}

std::string GetAnsiCodePage() {
  Settings& settings = TheSettings();
  std::lock_guard<std::mutex> guard(settings.lock);
  return settings.ansi;
}

std::string GetOemCodePage() {
  Settings& settings = TheSettings();
  std::lock_guard<std::mutex> guard(settings.lock);
  return settings.oem;
}

void SetStrictConversion(bool strict) { g_strict.store(strict); }
bool GetStrictConversion() { return g_strict.load(); }

std::string CharsetOf(CodePage page) {
  switch (page) {
    case CodePage::kAnsi:
      return GetAnsiCodePage();
    case CodePage::kOem:
      return GetOemCodePage();
    case CodePage::kUtf8:
      break;
  }
  // kUtf8 shares this constant with the settings' fallback, so changing the default would change
  // kUtf8 too.
  return kDefaultCodePageCharset;
}

ConvertStatus ToWide(CodePage page, const std::string& in, std::wstring& out) {
  out.clear();
  const std::string text = in.substr(0, in.find('\0'));
  if (text.empty()) return ConvertStatus::kOk;
  Converter conv(kWideCharset, CharsetOf(page));
  if (!conv.ok()) return ConvertStatus::kFailed;
  // Read once, so that a change during the call cannot mix both behaviours in one result.
  const bool strict = GetStrictConversion();
  bool no_mapping = false;
  std::vector<char> bytes;
  // Skipping one byte per failure lets decoding pick up again at the very next byte: in UTF-8, 41
  // FF 42 becomes A, U+FFFD, B.
  const bool done = conv.Run(text.data(), text.size(), 1, bytes, [&](std::vector<char>& sink) {
    if (strict) {
      no_mapping = true;
      return false;
    }
    const wchar_t replacement = kWideReplacement;
    const char* p = reinterpret_cast<const char*>(&replacement);
    sink.insert(sink.end(), p, p + sizeof(replacement));
    return true;
  });
  if (!done) return no_mapping ? ConvertStatus::kNoMapping : ConvertStatus::kFailed;
  std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(wide.size() * sizeof(wchar_t)),
            reinterpret_cast<char*>(wide.data()));
  out = wide.substr(0, wide.find(L'\0'));
  return ConvertStatus::kOk;
}

ConvertStatus FromWide(CodePage page, const std::wstring& in, std::string& out) {
  out.clear();
  std::wstring text = in.substr(0, in.find(L'\0'));
  if (text.empty()) return ConvertStatus::kOk;
  const std::string charset = CharsetOf(page);
  Converter conv(charset, kWideCharset);
  if (!conv.ok()) return ConvertStatus::kFailed;
  const bool strict = GetStrictConversion();
  // UTF-8 can encode U+FFFD, but many other charsets lack it, so they get '?'.
  const wchar_t replacement = IsUtf8Charset(charset) ? kWideReplacement : kCodePageReplacement;
  // iconv would encode values beyond Unicode in the old 5- and 6-byte forms.
  for (auto& c : text) {
    if (IsCodePoint(c)) continue;
    if (strict) return ConvertStatus::kNoMapping;
    c = replacement;
  }
  bool no_mapping = false;
  std::vector<char> bytes;
  // A second descriptor, because the callback runs in the middle of conv's own conversion and must
  // not disturb its state. In ISO-8859-1, a euro sign between a and b fails, the callback encodes
  // '?' here, and the result is a?b.
  Converter replacer(charset, kWideCharset);
  const bool done = conv.Run(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t),
                             sizeof(wchar_t), bytes, [&](std::vector<char>& sink) {
                               if (strict) {
                                 no_mapping = true;
                                 return false;
                               }
                               if (!replacer.ok()) return false;
                               // The inner callback refuses, so a charset that cannot encode the
                               // replacement either ends in kFailed: no_mapping stays false.
                               return replacer.Run(reinterpret_cast<const char*>(&replacement), sizeof(replacement),
                                                   sizeof(wchar_t), sink, [](std::vector<char>&) { return false; });
                             });
  if (!done) return no_mapping ? ConvertStatus::kNoMapping : ConvertStatus::kFailed;
  std::string result(bytes.begin(), bytes.end());
  out = result.substr(0, result.find('\0'));
  return ConvertStatus::kOk;
}

}  // namespace qv::platform
