// The one form in which secrets appear in this library's log lines:
// "***(" + number of bytes + ")". Only the length survives, so a log still
// shows whether a value was present without showing the value.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv_transport_sdk {

// "***(n)" for a non-empty secret, "" for an empty one.
std::string MaskSecret(std::string_view secret);

// Binary payloads (frame bytes, bodies) by size only, in the same form.
std::string MaskBytes(const void* data, size_t length);

// A JSON text with the values of the named members masked, at any depth.
// Text that is not a JSON object is masked as a whole.
std::string MaskJsonMembers(std::string_view jsonText, std::initializer_list<std::string_view> keys);

// A URL or request target with the value of each named query parameter
// masked, e.g. "...?sig=***(40)&x=1". A value that already is a mask is kept.
std::string MaskQueryParams(std::string_view url, std::initializer_list<std::string_view> names);

// Length of the mask "***(<digits>)" starting at `pos` in `text`, 0 when none
// starts there. Maskers step over such marks, so masking twice changes nothing.
size_t MaskTokenLength(std::string_view text, size_t pos);

// One way a secret can be written in a text: as given, percent-encoded in a
// URL, escaped inside a JSON string or escaped for a log line. Every form is
// replaced by the mask of the secret's own length.
struct SecretForm {
  std::string text;
  size_t secret_length = 0;
};
// Values shorter than this are not looked for in free text: they would mask
// ordinary words of every line ("s" in "lines"). Where the library writes such
// a value itself it still shows only its mask.
constexpr size_t kMinMaskedValueLength = 4;
// The distinct forms of `secret` (none for an empty one or one shorter than
// kMinMaskedValueLength).
std::vector<SecretForm> FormsOfSecret(std::string_view secret);
// `text` with every occurrence of every form replaced, longest forms first,
// each occurrence once; marks already in the text are kept as they are.
std::string MaskForms(std::string_view text, const std::vector<SecretForm>& forms);

// Masking by value: holds the secret values a component knows (a login's
// sig and authorisation value, a session token) and masks every occurrence
// of them in a text, whatever characters they contain. Safe to use from any
// thread; Mask never blocks on another Mask.
class SecretMasker {
 public:
  // Replaces the values held (empty values are ignored).
  void Set(std::initializer_list<std::string_view> secrets);
  // Adds one value to those held.
  void Add(std::string_view secret);
  void Clear();
  bool Empty() const;
  std::string Mask(std::string_view text) const;

 private:
  using Forms = std::vector<SecretForm>;
  std::shared_ptr<const Forms> Current() const;

  mutable std::mutex lock_;
  std::vector<std::string> secrets_;
  std::shared_ptr<const Forms> forms_;
};

}  // namespace qv_transport_sdk
