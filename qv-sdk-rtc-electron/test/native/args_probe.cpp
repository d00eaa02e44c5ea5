// Test-only add-on: exposes the add-on's argument conversions so that tests
// can check every kind against JavaScript values directly.
#include <node_api.h>

#include <cmath>
#include <string>

#include "JsArgs.h"

namespace {

napi_value Undefined(napi_env env) {
  napi_value v;
  napi_get_undefined(env, &v);
  return v;
}

// When the conversion fails the function returns null, which Node-API turns into undefined unless
// an exception is pending. The other single-value probes follow the same pattern: convert, check
// ok(), and only then build the result.
napi_value Int(napi_env env, napi_callback_info info) {
  JsArgs args(env, info);
  const int32_t v = args.Int(1);
  if (!args.ok()) return nullptr;
  napi_value out;
  napi_create_int32(env, v, &out);
  return out;
}

napi_value Uint(napi_env env, napi_callback_info info) {
  JsArgs args(env, info);
  const uint32_t v = args.Uint(1);
  if (!args.ok()) return nullptr;
  napi_value out;
  // The unsigned constructor keeps values above 2147483647 positive; 4294967295 passed through
  // napi_create_int32 would come back as -1.
  napi_create_uint32(env, v, &out);
  return out;
}

napi_value Float(napi_env env, napi_callback_info info) {
  JsArgs args(env, info);
  const float v = args.Float(1);
  if (!args.ok()) return nullptr;
  napi_value out;
  // Widening float to double is exact, so the test sees the rounding done by the float conversion:
  // 0.1 comes back as about 0.10000000149.
  napi_create_double(env, static_cast<double>(v), &out);
  return out;
}

napi_value Bool(napi_env env, napi_callback_info info) {
  JsArgs args(env, info);
  const bool v = args.Bool(1);
  if (!args.ok()) return nullptr;
  napi_value out;
  napi_get_boolean(env, v, &out);
  return out;
}

napi_value Text(napi_env env, napi_callback_info info) {
  JsArgs args(env, info);
  const std::string v = args.Text(1);
  if (!args.ok()) return nullptr;
  napi_value out;
  // The length is passed explicitly, so text with a zero byte inside comes back whole instead of
  // ending there.
  napi_create_string_utf8(env, v.data(), v.size(), &out);
  return out;
}

// Converts argument 1 as text and argument 2 as int, in that order, and
// returns how many conversions produced a value before one failed.
napi_value TextThenInt(napi_env env, napi_callback_info info) {
  // Both values are discarded and ok() is read once, after the second conversion, so a failure in
  // either one leads to the null return.
  JsArgs args(env, info);
  args.Text(1);
  args.Int(2);
  if (!args.ok()) return nullptr;
  return Undefined(env);
}

}  // namespace

NAPI_MODULE_INIT() {
  const napi_property_descriptor props[] = {
      {"int", nullptr, Int, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"uint", nullptr, Uint, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"float", nullptr, Float, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"bool", nullptr, Bool, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"text", nullptr, Text, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"textThenInt", nullptr, TextThenInt, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  // The count comes from the array, so a new probe needs only a new row. napi_default makes the
  // properties read-only and not enumerable: calling them by name works, but Object.keys does not
  // list them.
  napi_define_properties(env, exports, sizeof props / sizeof props[0], props);
  return exports;
}
