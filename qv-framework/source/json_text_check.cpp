// IsJsonText: a strict pass over the plain subset of JSON, and the parse
// for everything else.
#include <cstring>
#include <string_view>

#include "utils/json_helper.h"

namespace qv_framework {

namespace {

// Whether a text is plain JSON that StringToJson takes in every case. False
// means "not plain" (possibly still JSON, or not JSON), never "not JSON":
// everything this accepts, the reader accepts too, so anything unusual
// (comments, trailing commas, \u escapes and the surrogates they can hold,
// exponents and long numbers the reader converts with the C library, raw
// control characters, deep nesting, a byte-order mark) is left to it.
class PlainJsonScan {
 public:
  explicit PlainJsonScan(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool Whole() {
    SkipBlanks();
    if (!Value(0)) return false;
    SkipBlanks();
    return at_ == end_;
  }

 private:
  // Longer numbers are read by the reader through the C library's
  // conversion; up to this length they are plain integers or decimals.
  static constexpr ptrdiff_t kNumberMax = 24;

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  void SkipBlanks() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool Value(int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return Members(depth + 1);
      case '[':
        return Elements(depth + 1);
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Members(int depth) {
    if (depth > kJsonMaxDepth) return false;
    ++at_;
    SkipBlanks();
    if (at_ < end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      if (at_ == end_ || *at_ != '"' || !String()) return false;
      SkipBlanks();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      SkipBlanks();
      if (!Value(depth)) return false;
      SkipBlanks();
      if (at_ == end_) return false;
      if (*at_ == '}') {
        ++at_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
      SkipBlanks();
    }
  }

  bool Elements(int depth) {
    if (depth > kJsonMaxDepth) return false;
    ++at_;
    SkipBlanks();
    if (at_ < end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      if (!Value(depth)) return false;
      SkipBlanks();
      if (at_ == end_) return false;
      if (*at_ == ']') {
        ++at_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
      SkipBlanks();
    }
  }

  bool String() {
    ++at_;
    while (at_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*at_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (at_ == end_ || std::strchr("\"\\/bfnrt", *at_) == nullptr || *at_ == '\0') return false;
        ++at_;
      }
    }
    return false;
  }

  bool Word(std::string_view word) {
    if (static_cast<size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  bool Number() {
    const char* start = at_;
    if (at_ < end_ && *at_ == '-') ++at_;
    if (at_ == end_ || !IsDigit(*at_)) return false;
    if (*at_ == '0') {
      ++at_;
    } else {
      while (at_ < end_ && IsDigit(*at_)) ++at_;
    }
    if (at_ < end_ && *at_ == '.') {
      ++at_;
      if (at_ == end_ || !IsDigit(*at_)) return false;
      while (at_ < end_ && IsDigit(*at_)) ++at_;
    }
    return at_ - start <= kNumberMax;
  }

  const char* at_;
  const char* const end_;
};

}  // namespace

bool IsJsonText(const std::string& text) {
  if (PlainJsonScan(text).Whole()) return true;
  Json::Value root;
  std::string errors;
  return StringToJson(text, &root, &errors);
}

}  // namespace qv_framework
