// One engine event on its way to the JavaScript callback.
#pragma once

#include <cstdint>
#include <string>

// The slots have no fixed meaning: an engine callback picks the ones it needs and the rest keep
// zero or empty text. CallJsEvent passes them in one order, name, int1 to int5, str1, str2, seq,
// so the choice of slot fixes the argument position in JavaScript. A first video frame of 1280 by
// 720 has int2 1280 and int3 720, which arrive as the third and fourth arguments.
struct JSCallEvent {
  std::string name;
  int32_t int1 = 0;
  int32_t int2 = 0;
  int32_t int3 = 0;
  // Unsigned slots become JavaScript numbers through napi_create_uint32, so 3000000000 arrives as
  // that value and not as a negative one.
  uint32_t int4 = 0;
  uint32_t int5 = 0;
  std::string str1;
  std::string str2;
  int32_t seq = 0;  // stamped by the event buffer's Put
};

// The event names the JavaScript callback can receive.
namespace js_event_name {
// These strings are the callback's first argument, so changing one changes what scripts have to
// compare against.
inline constexpr char kCameraDidReady[] = "onCameraDidReady";
inline constexpr char kConnectionLost[] = "onConnectionLost";
inline constexpr char kConnectionRecovery[] = "onConnectionRecovery";
inline constexpr char kConnectionTimeout[] = "onConnectionTimeout";
inline constexpr char kDeviceChange[] = "onDeviceChange";
inline constexpr char kEnterRoom[] = "onEnterRoom";
inline constexpr char kError[] = "onError";
inline constexpr char kExitRoom[] = "onExitRoom";
inline constexpr char kFirstAudioFrame[] = "onFirstAudioFrame";
inline constexpr char kFirstVideoFrame[] = "onFirstVideoFrame";
inline constexpr char kMicDidReady[] = "onMicDidReady";
inline constexpr char kNetworkQuality[] = "onNetworkQuality";
inline constexpr char kRemoteUserEnterRoom[] = "onRemoteUserEnterRoom";
inline constexpr char kRemoteUserLeaveRoom[] = "onRemoteUserLeaveRoom";
inline constexpr char kResolutionChange[] = "onResolutionChange";
inline constexpr char kScreenCapturePaused[] = "onScreenCapturePaused";
inline constexpr char kScreenCaptureResumed[] = "onScreenCaptureResumed";
inline constexpr char kScreenCaptureStarted[] = "onScreenCaptureStarted";
// Scripts receive exactly this spelling and must match it.
inline constexpr char kScreenCaptureStoped[] = "onScreenCaptureStoped";
inline constexpr char kSendFirstLocalAudioFrame[] = "onSendFirstLocalAudioFrame";
inline constexpr char kSendFirstLocalVideoFrame[] = "onSendFirstLocalVideoFrame";
inline constexpr char kSpeedTestResult[] = "onSpeedTestResult";
inline constexpr char kStatistics[] = "onStatistics";
inline constexpr char kSwitchRole[] = "onSwitchRole";
inline constexpr char kTestMicVolume[] = "onTestMicVolume";
inline constexpr char kTestSpeakerVolume[] = "onTestSpeakerVolume";
inline constexpr char kTryToReconnect[] = "onTryToReconnect";
inline constexpr char kUserAudioAvailable[] = "onUserAudioAvailable";
inline constexpr char kUserSubStreamAvailable[] = "onUserSubStreamAvailable";
inline constexpr char kUserSubStreamMute[] = "onUserSubStreamMute";
inline constexpr char kUserVideoAvailable[] = "onUserVideoAvailable";
inline constexpr char kUserVoiceVolume[] = "onUserVoiceVolume";
inline constexpr char kWarning[] = "onWarning";
}  // namespace js_event_name
