// A small JSON value and writer for the few texts the add-on hands to
// JavaScript. The output form matches json11's dump(): object keys in
// ascending byte order, ", " between members and elements, ": " between a key
// and its value, integers in decimal, non-finite numbers as null.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lumora_addon {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue>;  // std::less<std::string> is byte order

  enum class Kind { kNull, kBool, kInt, kNumber, kString, kArray, kObject };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : kind_(Kind::kBool), bool_(b) {}
  JsonValue(int v) : kind_(Kind::kInt), int_(v) {}
  JsonValue(unsigned v) : kind_(Kind::kInt), int_(v) {}
  JsonValue(int64_t v) : kind_(Kind::kInt), int_(v) {}
  JsonValue(double v) : kind_(Kind::kNumber), number_(v) {}
  JsonValue(const char* s) : kind_(Kind::kString), string_(s ? s : "") {}
  JsonValue(std::string s) : kind_(Kind::kString), string_(std::move(s)) {}
  JsonValue(Array a) : kind_(Kind::kArray), array_(std::move(a)) {}
  JsonValue(Object o) : kind_(Kind::kObject), object_(std::move(o)) {}

  Kind kind() const { return kind_; }

  // Serialises the value in the form described above.
  std::string Dump() const;
  void DumpTo(std::string& out) const;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  int64_t int_ = 0;
  double number_ = 0;
  std::string string_;
  Array array_;
  Object object_;
};

// Appends text as a quoted JSON string with json11's escapes.
void AppendJsonString(const std::string& text, std::string& out);

// Truncates toward zero; NaN gives 0 and values outside int32 saturate, so a
// rate from the engine always becomes a defined JSON integer.
int32_t TruncateToInt32(double value);

}  // namespace lumora_addon
