// Local and remote audio, volume reports and the network speed test: thin
// forwarders to the engine instance.
//
// Each looks for the engine instance, converts its arguments by position
// (outside State().mutex: a conversion may run JavaScript, which may even
// destroy the engine), then under State().mutex looks again, writes its info
// line and calls the engine. After a failed conversion the JavaScript
// exception stays pending and the engine is not called.
#include <mutex>
#include <string>

#include "AddonLog.h"
#include "LumoraRtcObjectWrap.h"
#include "NapiArgs.h"

namespace {

// The platform the speed test reports itself as.
constexpr char kSpeedTestPlatform[] = "win";
// The audio quality startLocalAudio always asks for.
constexpr int32_t kLocalAudioQuality = LumoraRTC::LumoraAudioQualityDefault;

}  // namespace

Napi::Value LumoraRtcObjectWrap::startLocalAudio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.instance_rtc_ == nullptr) return env.Undefined();
  ADDON_LOG_INFO("startLocalAudio");
  state.instance_rtc_->startLocalAudio(kLocalAudioQuality);
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::stopLocalAudio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.instance_rtc_ == nullptr) return env.Undefined();
  ADDON_LOG_INFO("stopLocalAudio ");
  state.instance_rtc_->stopLocalAudio();
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::muteLocalAudio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const bool mute = args.Bool(1);
  if (!args.ok()) return env.Undefined();
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.instance_rtc_ == nullptr) return env.Undefined();
  ADDON_LOG_INFO("muteLocalAudio mute:{}", mute);
  state.instance_rtc_->muteLocalAudio(mute);
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::muteRemoteAudio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const std::string user_id = args.Text(1);
  const bool mute = args.Bool(2);
  if (!args.ok()) return env.Undefined();
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.instance_rtc_ == nullptr) return env.Undefined();
  ADDON_LOG_INFO("muteRemoteAudio user_id:{}, mute:{}", user_id, mute);
  state.instance_rtc_->muteRemoteAudio(user_id.c_str(), mute);
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::muteAllRemoteAudio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const bool mute = args.Bool(1);
  if (!args.ok()) return env.Undefined();
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.instance_rtc_ == nullptr) return env.Undefined();
  ADDON_LOG_INFO("muteAllRemoteAudio mute:{}", mute);
  state.instance_rtc_->muteAllRemoteAudio(mute);
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::enableAudioVolumeEvaluation(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const int32_t interval = args.Int(1);
  if (!args.ok()) return env.Undefined();
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.instance_rtc_ == nullptr) return env.Undefined();
  ADDON_LOG_INFO("enableAudioVolumeEvaluation interval:{}", interval);
  state.instance_rtc_->enableAudioVolumeEvaluation(interval);
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::startSpeedTest(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const std::string sdk_app_id = args.Text(1);
  const std::string user_id = args.Text(2);
  const std::string user_sig = args.Text(3);
  const std::string room_id = args.Text(4);
  const std::string server_url = args.Text(5);
  const int32_t expected_up = args.Int(6);
  const int32_t expected_down = args.Int(7);
  if (!args.ok()) return env.Undefined();
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.instance_rtc_ == nullptr) return env.Undefined();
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
  state.instance_rtc_->startSpeedTest(params);
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::stopSpeedTest(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.instance_rtc_ == nullptr) return env.Undefined();
  ADDON_LOG_INFO("stopSpeedTest ");
  state.instance_rtc_->stopSpeedTest();
  return env.Undefined();
}
