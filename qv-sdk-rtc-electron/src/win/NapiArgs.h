// A handler's arguments as JsArgs (conversions by position).
#pragma once

#include <napi.h>

#include "JsArgs.h"

inline JsArgs ArgsOfCall(const Napi::CallbackInfo& info) {
  napi_value values[JsArgs::kMaxArgs];
  const size_t count = info.Length() < JsArgs::kMaxArgs ? info.Length() : JsArgs::kMaxArgs;
  for (size_t i = 0; i < count; ++i) values[i] = info[i];
  return JsArgs(info.Env(), values, count);
}
