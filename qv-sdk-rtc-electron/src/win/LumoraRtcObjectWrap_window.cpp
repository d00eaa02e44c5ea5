// Render-window methods of LumoraRtcObjectWrap: the windows the engine draws
// video into, made, moved and destroyed through the platform layer. None of
// them needs the engine; handles travel as int32.
#include <string>

#include "AddonLog.h"
#include "NapiArgs.h"
#include "LumoraRtcObjectWrap.h"
#include "qv/platform/window.h"
#include "utils/string_convert.h"

Napi::Value LumoraRtcObjectWrap::createVideoRenderView(const Napi::CallbackInfo& info) {
  JsArgs args = ArgsOfCall(info);
  qv::platform::RenderWindowParams params;
  params.parent = args.Int(1);
  params.x = args.Int(2);
  params.y = args.Int(3);
  params.width = args.Int(4);
  params.height = args.Int(5);
  if (!args.ok()) return Napi::Number::New(info.Env(), 0);
  // Every window gets a class name of its own: a new GUID in 32 upper-case
  // hexadecimal digits.
  params.class_name = CreateTraceId();
  const qv::platform::RenderWindowResult result = qv::platform::CreateRenderWindow(params);
  if (result.class_error != qv::platform::kWindowOk) {
    ADDON_LOG_ERROR("RegisterClassEx err:{}", result.class_error);
  }
  // Re-parenting is part of the creation: a parent that is no window fails
  // it here, as an owner that is no window does.
  if (result.window == 0) ADDON_LOG_ERROR("CreateWindowEx err:{}", result.error);
  ADDON_LOG_INFO("CreateWindowEx pChildWindow:{}", result.window);
  return Napi::Number::New(info.Env(), result.window);
}

Napi::Value LumoraRtcObjectWrap::deleteVideoRenderView(const Napi::CallbackInfo& info) {
  JsArgs args = ArgsOfCall(info);
  const int32_t view = args.Int(1);
  if (!args.ok()) return info.Env().Undefined();
  // Only a window this add-on made and that still exists; nothing else, no line.
  qv::platform::DestroyRenderWindow(view);
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::setWindowPos(const Napi::CallbackInfo& info) {
  JsArgs args = ArgsOfCall(info);
  const int32_t view = args.Int(1);
  const int32_t x = args.Int(2);
  const int32_t y = args.Int(3);
  const int32_t width = args.Int(4);
  const int32_t height = args.Int(5);
  if (!args.ok() || !qv::platform::IsRenderWindow(view)) return info.Env().Undefined();
  ADDON_LOG_INFO("setVideoRenderViewPos rend_view:{},x:{},y:{},width:{},height:{}", view, x, y, width, height);
  const int result = qv::platform::MoveRenderWindow(view, x, y, width, height);
  if (result != qv::platform::kWindowOk) ADDON_LOG_ERROR("setVideoRenderViewPos err:{}", result);
  ADDON_LOG_INFO("setVideoRenderViewPos rend_view:{},end", view);
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::setViewLayerConfig(const Napi::CallbackInfo& info) {
  JsArgs args = ArgsOfCall(info);
  const int32_t cornerRadius = args.Int(1);
  if (!args.ok()) return info.Env().Undefined();
  ADDON_LOG_INFO("setViewLayerConfig [cornerRadius:{}]", cornerRadius);
  return info.Env().Undefined();
}
