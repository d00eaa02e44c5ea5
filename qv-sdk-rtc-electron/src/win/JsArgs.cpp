/*
 * Keeps a call's arguments in a fixed array and converts each on request in two steps: Node-API
 * coerces the value to the JavaScript type, then the result is read out as a C++ one. The
 * converters share ok_, which a failed coercion clears and nothing sets again. Coercion can run
 * user code, so the order in which a handler asks for its arguments is visible to JavaScript.
 */
#include "JsArgs.h"

#include <cmath>
#include <new>
#include <vector>

namespace {
constexpr char kTextOutOfMemory[] = "out of memory converting a text argument";
}  // namespace

JsArgs::JsArgs(napi_env env, napi_callback_info info) : env_(env) {
  size_t argc = kMaxArgs;
  if (napi_get_cb_info(env, info, &argc, args_, nullptr, nullptr) != napi_ok) {
    argc = 0;
    ok_ = false;
  }
  // Node-API reports how many arguments the call had, not how many it stored: 20 arguments give
  // argc 20 with 16 kept, so the count is capped.
  count_ = argc < kMaxArgs ? argc : kMaxArgs;
  if (napi_get_undefined(env, &undefined_) != napi_ok) ok_ = false;
}

JsArgs::JsArgs(napi_env env, const napi_value* args, size_t count) : env_(env) {
  count_ = count < kMaxArgs ? count : kMaxArgs;
  for (size_t i = 0; i < count_; ++i) args_[i] = args[i];
  if (napi_get_undefined(env, &undefined_) != napi_ok) ok_ = false;
}

napi_value JsArgs::Raw(size_t number) const {
  // Zero is caught first because 0 - 1 would wrap round.
  if (number == 0 || number > count_) return undefined_;
  return args_[number - 1];
}

bool JsArgs::IsFunction(size_t number) const {
  napi_valuetype type = napi_undefined;
  napi_value v = Raw(number);
  return v != nullptr && napi_typeof(env_, v, &type) == napi_ok && type == napi_function;
}

bool JsArgs::ToNumber(size_t number, napi_value* out) {
  if (!ok_) return false;
  if (napi_coerce_to_number(env_, Raw(number), out) != napi_ok) {
    ok_ = false;
    return false;
  }
  return true;
}

int32_t JsArgs::Int(size_t number) {
  napi_value num;
  int32_t result = 0;
  // ToInt32: non-finite gives 0, larger values keep their low 32 bits.
  if (ToNumber(number, &num) && napi_get_value_int32(env_, num, &result) != napi_ok) result = 0;
  return result;
}

// Wraps modulo 2^32, so -1 reads as 4294967295.
uint32_t JsArgs::Uint(size_t number) {
  napi_value num;
  uint32_t result = 0;
  if (ToNumber(number, &num) && napi_get_value_uint32(env_, num, &result) != napi_ok) result = 0;
  return result;
}

// A missing argument coerces to NaN and is returned as NaN, where Int gives 0.
float JsArgs::Float(size_t number) {
  napi_value num;
  double result = 0;
  if (!ToNumber(number, &num)) return 0.0f;
  if (napi_get_value_double(env_, num, &result) != napi_ok) return 0.0f;
  return static_cast<float>(result);
}

bool JsArgs::Bool(size_t number) {
  if (!ok_) return false;
  napi_value b;
  bool result = false;
  if (napi_coerce_to_bool(env_, Raw(number), &b) != napi_ok ||
      napi_get_value_bool(env_, b, &result) != napi_ok) {
    ok_ = false;
    return false;
  }
  return result;
}

std::string JsArgs::CText(size_t number, const char* what) {
  std::string text = Text(number);
  // ok_ stays true here, and only the pointer is kept, so `what` must outlive this object.
  if (refused_text_ == nullptr && text.find('\0') != std::string::npos) refused_text_ = what;
  return text;
}

std::string JsArgs::Text(size_t number) {
  if (!ok_) return std::string();
  napi_value s;
  size_t length = 0;
  if (napi_coerce_to_string(env_, Raw(number), &s) != napi_ok ||
      napi_get_value_string_utf8(env_, s, nullptr, 0, &length) != napi_ok) {
    ok_ = false;
    return std::string();
  }
  try {
    std::string text(length, '\0');
    size_t copied = 0;
    // The size includes the terminator: "abc" has length 3 and needs 4, or its last character
    // would be lost.
    if (napi_get_value_string_utf8(env_, s, text.data(), length + 1, &copied) != napi_ok) {
      ok_ = false;
      return std::string();
    }
    text.resize(copied);
    return text;
  } catch (const std::bad_alloc&) {
    ok_ = false;
    bool pending = false;
    if (napi_is_exception_pending(env_, &pending) == napi_ok && !pending) {
      napi_throw_error(env_, nullptr, kTextOutOfMemory);
    }
    return std::string();
  }
}
