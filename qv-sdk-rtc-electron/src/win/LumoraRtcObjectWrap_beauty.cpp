// Beauty filter, face shaping and background effects: thin forwarders to the
// engine instance. Levels are JavaScript numbers narrowed to 32-bit floats;
// a level that is no number reaches the engine as NaN.
#include <string>

#include "AddonLog.h"
#include "LumoraRtcObjectWrap.h"
#include "NapiArgs.h"

namespace {

using Engine = LumoraRTC::ILumoraRTCCloud;

}  // namespace

// Arguments are read from position 1 to 4; position 0 is not read here. The style number is passed
// on with no range check, so an unknown value reaches the engine as given.
Napi::Value LumoraRtcObjectWrap::setBeautyStyle(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // With no engine the call ends before any argument is read, so a bad argument then raises no
  // JavaScript exception.
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const int32_t style = args.Int(1);
  const float beauty = args.Float(2);
  const float whiteness = args.Float(3);
  const float ruddiness = args.Float(4);
  if (!args.ok()) return env.Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("setBeautyStyle style:{},beautyLevel:{},whitenessLevel:{},ruddinessLevel:{}", style, beauty,
                   whiteness, ruddiness);
    rtc->setBeautyStyle(style, beauty, whiteness, ruddiness);
  });
  return env.Undefined();
}

// Shared body of the nine face setters below. The setter is a pointer to an engine member
// function, while the name serves only the log, so each forwarder must pass a matching pair:
// nothing here compares them. For example, setBlushLevel with 0.5 at position 1 logs its own name
// with 0.5, then calls the engine's setBlushLevel(0.5f).
Napi::Value LumoraRtcObjectWrap::SetFaceLevel(const Napi::CallbackInfo& info, const char* name,
                                              FaceLevelSetter setter) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const float level = args.Float(1);
  if (!args.ok()) return env.Undefined();
  WithEngine([&](Engine* rtc) {
    // The level is logged under the label "style:" for every one of these setters.
    ADDON_LOG_INFO("{} style:{}", name, level);
    (rtc->*setter)(level);
  });
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::setThinFaceLevel(const Napi::CallbackInfo& info) {
  return SetFaceLevel(info, "setThinFaceLevel", &LumoraRTC::ILumoraRTCCloud::setThinFaceLevel);
}
Napi::Value LumoraRtcObjectWrap::setNarrowFaceLevel(const Napi::CallbackInfo& info) {
  return SetFaceLevel(info, "setNarrowFaceLevel", &LumoraRTC::ILumoraRTCCloud::setNarrowFaceLevel);
}
Napi::Value LumoraRtcObjectWrap::setVShapedFaceLevel(const Napi::CallbackInfo& info) {
  return SetFaceLevel(info, "setVShapedFaceLevel", &LumoraRTC::ILumoraRTCCloud::setVShapedFaceLevel);
}
Napi::Value LumoraRtcObjectWrap::setShortFaceLevel(const Napi::CallbackInfo& info) {
  return SetFaceLevel(info, "setShortFaceLevel", &LumoraRTC::ILumoraRTCCloud::setShortFaceLevel);
}
Napi::Value LumoraRtcObjectWrap::setHairlineLevel(const Napi::CallbackInfo& info) {
  return SetFaceLevel(info, "setHairlineLevel", &LumoraRTC::ILumoraRTCCloud::setHairlineLevel);
}
Napi::Value LumoraRtcObjectWrap::setNoseWingLevel(const Napi::CallbackInfo& info) {
  return SetFaceLevel(info, "setNoseWingLevel", &LumoraRTC::ILumoraRTCCloud::setNoseWingLevel);
}
Napi::Value LumoraRtcObjectWrap::setBigEyeLevel(const Napi::CallbackInfo& info) {
  return SetFaceLevel(info, "setBigEyeLevel", &LumoraRTC::ILumoraRTCCloud::setBigEyeLevel);
}
Napi::Value LumoraRtcObjectWrap::setLipstickLevel(const Napi::CallbackInfo& info) {
  return SetFaceLevel(info, "setLipstickLevel", &LumoraRTC::ILumoraRTCCloud::setLipstickLevel);
}
Napi::Value LumoraRtcObjectWrap::setBlushLevel(const Napi::CallbackInfo& info) {
  return SetFaceLevel(info, "setBlushLevel", &LumoraRTC::ILumoraRTCCloud::setBlushLevel);
}

// Neither the type nor the existence of the image file is checked here; both values go to the
// engine as converted.
Napi::Value LumoraRtcObjectWrap::setBackgroundOperation(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const int32_t type = args.Int(1);
  const std::string image_path = args.CText(2, "image_path");
  if (!args.ok()) return env.Undefined();
  WithEngine([&](Engine* rtc) {
    // Refused text ends the callback before the info line and the engine call, yet JavaScript
    // still gets undefined.
    if (!TextsAccepted(args, "setBackgroundOperation")) return;
    ADDON_LOG_INFO("setBackgroundOperation type:{},image_path:{}", type, image_path);
    // The pointer belongs to the local string and is valid only until this method returns.
    rtc->setBackgroundOperation(type, image_path.c_str());
  });
  return env.Undefined();
}

// Independent of setBackgroundOperation: neither method calls the other or keeps the other's
// value.
Napi::Value LumoraRtcObjectWrap::setEnableBackgroundOps(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const bool enable = args.Bool(1);
  if (!args.ok()) return env.Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("setEnableBackgroundOps enable:{}", enable);
    rtc->setEnableBackgroundOps(enable);
  });
  return env.Undefined();
}

// Takes no arguments, so it needs no early engine check or conversion. Without an engine the
// callback does not run and the answer stays false, which the caller cannot tell from an engine
// that reports no support.
Napi::Value LumoraRtcObjectWrap::checkMatrixSupport(const Napi::CallbackInfo& info) {
  bool supported = false;
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("checkMatrixSupport ");
    // Written through the reference capture, so the callback must have finished before the result
    // is turned into a JavaScript boolean.
    supported = rtc->checkMatrixSupport();
    ADDON_LOG_INFO("checkMatrixSupport ret: {}", supported);
  });
  return Napi::Boolean::New(info.Env(), supported);
}
