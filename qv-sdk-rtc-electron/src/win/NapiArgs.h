// A handler's arguments as JsArgs (conversions by position), and the one
// check of its C-string texts.
#pragma once

#include <napi.h>

#include "AddonLog.h"
#include "JsArgs.h"

inline JsArgs ArgsOfCall(const Napi::CallbackInfo& info) {
  napi_value values[JsArgs::kMaxArgs];
  const size_t count = info.Length() < JsArgs::kMaxArgs ? info.Length() : JsArgs::kMaxArgs;
  for (size_t i = 0; i < count; ++i) values[i] = info[i];
  return JsArgs(info.Env(), values, count);
}

// Whether the call's C-string texts (JsArgs::CText) may reach the engine:
// false, with the error line "<method>: <what> holds a NUL character,
// refused", when one of them held a NUL.
inline bool TextsAccepted(const JsArgs& args, const char* method) {
  if (args.refused_text() == nullptr) return true;
  ADDON_LOG_ERROR("{}: {} holds a NUL character, refused", method, args.refused_text());
  return false;
}
