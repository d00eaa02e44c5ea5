#include "utils/json_helper.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <sstream>

namespace qv_framework {

std::string JsonToString(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  builder["commentStyle"] = "None";
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

namespace {

// The deepest nesting of arrays and objects in `text`, counted as the reader
// sees it: brackets inside strings and comments do not count. Stops counting
// once `limit` is passed.
int NestingDepth(const std::string& text, int limit) {
  int depth = 0;
  int deepest = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n && deepest <= limit; ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 1;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return deepest;
}

// The reader of this thread, built once: building one costs more than
// parsing a short text, and a reader must not serve two threads at once.
Json::CharReader& ThreadReader() {
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    // A second bound in the reader itself, in case the count above and the
    // reader ever disagree; the reader reports it by throwing.
    builder["stackLimit"] = kJsonMaxDepth + 2;
    // Comments are read past, never kept: kept ones would be written out
    // again by JsonToString, a reader's text inside the library's own.
    builder["collectComments"] = false;
    // One document and nothing after it but blanks and comments: a second
    // document (or stray words) would otherwise be dropped without a word.
    builder["failIfExtra"] = true;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

}  // namespace

bool StringToJson(const std::string& text, Json::Value* root, std::string* errs) {
  if (root == nullptr) return false;
  std::string messages;
  bool ok = false;
  if (NestingDepth(text, kJsonMaxDepth) > kJsonMaxDepth) {
    messages = "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
  } else {
    try {
      ok = ThreadReader().parse(text.data(), text.data() + text.size(), root, &messages);
    } catch (const std::exception& e) {
      ok = false;
      messages = e.what();
    }
  }
  if (errs != nullptr) *errs = messages;
  return ok;
}

}  // namespace qv_framework
