// Local and remote audio, volume reports and the network speed test: thin
// forwarders to the engine instance.
//
// Each looks for the engine instance, converts its arguments by position
// (outside State().mutex: a conversion may run JavaScript, which may even
// destroy the engine), then under State().mutex looks again, writes its info
// line and calls the engine. After a failed conversion the JavaScript
// exception stays pending and the engine is not called.
#include <string>

#include "AddonLog.h"
#include "LumoraRtcObjectWrap.h"
#include "NapiArgs.h"

namespace {

using Engine = LumoraRTC::ILumoraRTCCloud;

// The platform the speed test reports itself as.
constexpr char kSpeedTestPlatform[] = "win";
// The audio quality startLocalAudio always asks for.
constexpr int32_t kLocalAudioQuality = LumoraRTC::LumoraAudioQualityDefault;

}  // namespace

Napi::Value LumoraRtcObjectWrap::startLocalAudio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("startLocalAudio");
    rtc->startLocalAudio(kLocalAudioQuality);
  });
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::stopLocalAudio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("stopLocalAudio ");
    rtc->stopLocalAudio();
  });
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::muteLocalAudio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const bool mute = args.Bool(1);
  if (!args.ok()) return env.Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("muteLocalAudio mute:{}", mute);
    rtc->muteLocalAudio(mute);
  });
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::muteRemoteAudio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const std::string user_id = args.CText(1, "user_id");
  const bool mute = args.Bool(2);
  if (!args.ok()) return env.Undefined();
  WithEngine([&](Engine* rtc) {
    if (!TextsAccepted(args, "muteRemoteAudio")) return;
    ADDON_LOG_INFO("muteRemoteAudio user_id:{}, mute:{}", user_id, mute);
    rtc->muteRemoteAudio(user_id.c_str(), mute);
  });
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::muteAllRemoteAudio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const bool mute = args.Bool(1);
  if (!args.ok()) return env.Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("muteAllRemoteAudio mute:{}", mute);
    rtc->muteAllRemoteAudio(mute);
  });
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::enableAudioVolumeEvaluation(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const int32_t interval = args.Int(1);
  if (!args.ok()) return env.Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("enableAudioVolumeEvaluation interval:{}", interval);
    rtc->enableAudioVolumeEvaluation(interval);
  });
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::startSpeedTest(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const std::string sdk_app_id = args.CText(1, "sdkAppId");
  const std::string user_id = args.CText(2, "userId");
  const std::string user_sig = args.CText(3, "userSig");
  const std::string room_id = args.CText(4, "roomId");
  const std::string server_url = args.CText(5, "serverUrl");
  const int32_t expected_up = args.Int(6);
  const int32_t expected_down = args.Int(7);
  if (!args.ok()) return env.Undefined();
  WithEngine([&](Engine* rtc) {
    if (!TextsAccepted(args, "startSpeedTest")) return;
    ADDON_LOG_INFO("startSpeedTest ");
    LumoraRTC::SpeedTestParams params;
    params.sdkAppId = sdk_app_id.c_str();
    params.userId = user_id.c_str();
    params.userSig = user_sig.c_str();
    params.roomId = room_id.c_str();
    params.platform = kSpeedTestPlatform;
    params.serverUrl = server_url.c_str();
    params.expectedUpBandwidth = expected_up;
    params.expectedDownBandwidth = expected_down;
    rtc->startSpeedTest(params);
  });
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::stopSpeedTest(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("stopSpeedTest ");
    rtc->stopSpeedTest();
  });
  return env.Undefined();
}
