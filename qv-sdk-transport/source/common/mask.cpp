/*
 * Replaces secrets in text by a mark that shows only their length, in two ways. By name, the value
 * of a listed JSON member or query parameter is masked; by value, a secret is expanded into the
 * spellings it may take, and each spelling is searched for in free text. SecretMasker holds the
 * values and shares a read-only list of spellings between threads, which is replaced, not edited,
 * when the values change. MaskTokenLength recognises finished marks, so the query and by-value
 * maskers leave them as they are.
 */
#include "common/mask.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/log_text.h"
#include "common/url_component.h"
#include "utils/json_helper.h"

namespace qv_transport_sdk {

namespace {

bool IsListed(std::string_view name, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (key == name) return true;
  }
  return false;
}

std::string MaskedValueText(const Json::Value& value) {
  if (value.isString()) return MaskSecret(value.asString());
  if (value.isNull()) return "";
  return MaskSecret(qv_framework::JsonToString(value));
}

// Walks objects and arrays recursively. A listed member is replaced as a whole, even when it holds
// an object, so nothing beneath it is visited; its mark then counts the bytes of its JSON text.
void MaskMembers(Json::Value& value, std::initializer_list<std::string_view> keys) {
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      Json::Value& member = value[name];
      if (IsListed(name, keys)) {
        member = MaskedValueText(member);
      } else {
        MaskMembers(member, keys);
      }
    }
  } else if (value.isArray()) {
    for (Json::Value& element : value) MaskMembers(element, keys);
  }
}

}  // namespace

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return std::string();
  return "***(" + std::to_string(secret.size()) + ")";
}

std::string MaskBytes(const void* data, size_t length) {
  if (data == nullptr || length == 0) return std::string();
  return "***(" + std::to_string(length) + ")";
}

std::string MaskJsonMembers(std::string_view jsonText, std::initializer_list<std::string_view> keys) {
  Json::Value root;
  std::string errors;
  if (jsonText.empty() || !qv_framework::StringToJson(std::string(jsonText), &root, &errors) ||
      !root.isObject()) {
    return MaskSecret(jsonText);
  }
  MaskMembers(root, keys);
  return qv_framework::JsonToString(root);
}

// For the name sig, "/a?sig=abcd&x=1#f" becomes "/a?sig=***(4)&x=1#f". The search for pairs ends
// at the '#', and the fragment is appended unchanged.
std::string MaskQueryParams(std::string_view url, std::initializer_list<std::string_view> names) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  const size_t fragment = url.find('#', query);
  const size_t end = fragment == std::string_view::npos ? url.size() : fragment;

  std::string out(url.substr(0, query + 1));
  size_t pos = query + 1;
  while (pos <= end) {
    size_t amp = url.find('&', pos);
    if (amp == std::string_view::npos || amp > end) amp = end;
    std::string_view pair = url.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    const bool masked_already = !value.empty() && MaskTokenLength(value, 0) == value.size();
    if (eq != std::string_view::npos && IsListed(pair.substr(0, eq), names) && !masked_already) {
      out.append(pair.substr(0, eq + 1));
      out.append(MaskSecret(pair.substr(eq + 1)));
    } else {
      out.append(pair);
    }
    if (amp == end) break;
    out.push_back('&');
    pos = amp + 1;
  }
  out.append(url.substr(end));
  return out;
}

// pos must not exceed text.size(), since compare throws beyond it. "***(12)" gives 7, while
// "***()" and an unclosed "***(12" give 0.
size_t MaskTokenLength(std::string_view text, size_t pos) {
  static constexpr std::string_view kOpen = "***(";
  if (text.compare(pos, kOpen.size(), kOpen) != 0) return 0;
  size_t i = pos + kOpen.size();
  const size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits || i >= text.size() || text[i] != ')') return 0;
  return i + 1 - pos;
}

std::vector<SecretForm> FormsOfSecret(std::string_view secret) {
  std::vector<SecretForm> forms;
  if (secret.size() < kMinMaskedValueLength) return forms;
  auto add = [&](std::string text) {
    // An empty form would match at every position in MaskForms and advance by nothing, so its loop
    // would never end.
    if (text.empty()) return;
    for (const auto& f : forms) {
      if (f.text == text) return;
    }
    forms.push_back(SecretForm{std::move(text), secret.size()});
  };
  // Serialises the text as a JSON string and drops the surrounding quotes: ab"cd gives ab\"cd,
  // still recorded with the secret's own 5 bytes.
  auto json_escaped = [](std::string_view text) {
    std::string quoted = qv_framework::JsonToString(Json::Value(std::string(text)));
    return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string();
  };
  const std::string encoded = EncodeUrlComponent(secret);
  add(std::string(secret));
  add(encoded);
  add(json_escaped(secret));
  add(json_escaped(encoded));
  add(PeerText(secret, secret.size()));
  // Covers a JSON text that is itself escaped for a log line. JSON escaping can lengthen the
  // secret, so its own size could be too small a limit here.
  add(PeerText(json_escaped(secret), std::string::npos));
  return forms;
}

namespace {

// Whether a mark starts at any position in [from, to): a value that runs into
// a mark is not an occurrence of it (masking twice must change nothing).
bool MarkStartsWithin(std::string_view text, size_t from, size_t to) {
  for (size_t j = from; j < to && j < text.size(); ++j) {
    if (text[j] == '*' && MaskTokenLength(text, j) > 0) return true;
  }
  return false;
}

}  // namespace

std::string MaskForms(std::string_view text, const std::vector<SecretForm>& forms) {
  // Most texts hold none of the forms: leave them untouched cheaply.
  bool any = false;
  for (const auto& f : forms) {
    if (text.find(f.text) != std::string_view::npos) {
      any = true;
      break;
    }
  }
  if (!any) return std::string(text);
  std::vector<const SecretForm*> longest_first;
  for (const auto& f : forms) longest_first.push_back(&f);
  // A short form may begin a longer one. With abcd and abcdef held, the text abcdef must become
  // ***(6); trying abcd first would give ***(4)ef and show the tail.
  std::stable_sort(longest_first.begin(), longest_first.end(),
                   [](const SecretForm* a, const SecretForm* b) { return a->text.size() > b->text.size(); });
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (const size_t mark = MaskTokenLength(text, i)) {
      out.append(text.substr(i, mark));
      i += mark;
      continue;
    }
    const SecretForm* hit = nullptr;
    for (const SecretForm* f : longest_first) {
      // With =*** as a secret, the text x=***(4) stays as it is, because the match would swallow
      // the start of an existing mark.
      if (text.compare(i, f->text.size(), f->text) == 0 && !MarkStartsWithin(text, i + 1, i + f->text.size())) {
        hit = f;
        break;
      }
    }
    if (hit != nullptr) {
      out += "***(" + std::to_string(hit->secret_length) + ")";
      i += hit->text.size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

void SecretMasker::Set(std::initializer_list<std::string_view> secrets) {
  std::lock_guard<std::mutex> guard(lock_);
  secrets_.clear();
  for (std::string_view s : secrets) {
    if (!s.empty()) secrets_.emplace_back(s);
  }
  Forms forms;
  for (const auto& s : secrets_) {
    for (auto& f : FormsOfSecret(s)) forms.push_back(std::move(f));
  }
  // Installs a new list instead of changing the old one, since a Mask running in another thread
  // may still be reading it.
  forms_ = std::make_shared<const Forms>(std::move(forms));
}

void SecretMasker::Add(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
  Forms forms = forms_ ? *forms_ : Forms();
  for (auto& f : FormsOfSecret(secret)) forms.push_back(std::move(f));
  forms_ = std::make_shared<const Forms>(std::move(forms));
}

void SecretMasker::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  secrets_.clear();
  forms_.reset();
}

bool SecretMasker::Empty() const {
  // Answers for searchable forms, not stored values: after Set with only abc, which is shorter
  // than kMinMaskedValueLength, the result is still true.
  auto forms = Current();
  return !forms || forms->empty();
}

std::shared_ptr<const SecretMasker::Forms> SecretMasker::Current() const {
  std::lock_guard<std::mutex> guard(lock_);
  return forms_;
}

std::string SecretMasker::Mask(std::string_view text) const {
  auto forms = Current();
  if (!forms || forms->empty()) return std::string(text);
  return MaskForms(text, *forms);
}

}  // namespace qv_transport_sdk
