// Converts a method's arguments by position with JavaScript coercion.
//
// A conversion that fails (a Symbol, a throwing valueOf or toString) leaves
// the JavaScript exception pending and gives 0, false or ""; every later
// conversion of the same call is skipped, so no further user code runs, and
// the handler must check ok() and return without touching the engine.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <string>

class JsArgs {
 public:
  JsArgs(napi_env env, napi_callback_info info);
  // From arguments already fetched (at most kMaxArgs are kept).
  JsArgs(napi_env env, const napi_value* args, size_t count);

  // Argument numbers start at 1; a missing argument reads as undefined.
  int32_t Int(size_t number);
  uint32_t Uint(size_t number);
  float Float(size_t number);
  bool Bool(size_t number);
  // An allocation failure (a text too long for memory) is a failed
  // conversion too: a pending JavaScript Error and "".
  std::string Text(size_t number);
  // A text the engine or the system reads as a C string (a name, an id, a
  // room, a URL, a path): converted as Text. One holding a NUL would be read
  // cut short, so refused_text() then names the first such argument by
  // `what`, and the handler must pass none of the call's texts on
  // (TextsAccepted in NapiArgs.h).
  std::string CText(size_t number, const char* what);
  // The `what` of the first CText argument that held a NUL; null when none did.
  const char* refused_text() const { return refused_text_; }
  // The argument itself, unconverted (undefined when missing).
  napi_value Raw(size_t number) const;
  bool IsFunction(size_t number) const;

  bool ok() const { return ok_; }
  napi_env env() const { return env_; }
  size_t count() const { return count_; }

 static constexpr size_t kMaxArgs = 16;

 private:

  bool ToNumber(size_t number, napi_value* out);

  napi_env env_;
  napi_value args_[kMaxArgs] = {};
  size_t count_ = 0;
  napi_value undefined_ = nullptr;
  bool ok_ = true;
  const char* refused_text_ = nullptr;
};
