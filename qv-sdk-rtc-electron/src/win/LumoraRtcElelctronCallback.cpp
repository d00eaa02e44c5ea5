/*
 * Turns the engine's callbacks into events for the JavaScript callback. A handler runs its body
 * through Guarded, which does nothing once the process is exiting and holds back exceptions. The
 * body fills the general slots of a JSCallEvent, with network quality, volumes and speed test
 * figures written as JSON into str1, and Send queues it on the process-wide JsEventPath. The
 * script's function runs later on the JavaScript thread, so an engine thread does not wait for it.
 */
#include "LumoraRtcElelctronCallback.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "AddonLog.h"
#include "JSCallEvent.h"
#include "JsEventPath.h"
#include "event_json.h"
#include "qv/platform/crash_dump.h"

namespace {

constexpr char kTag[] = "[CALLBACK]";

// Engine texts may be null; they read as "".
const char* Text(const char* s) { return s != nullptr ? s : ""; }

// Slots not set afterwards stay 0 or empty, so a handler assigns just what its event carries.
JSCallEvent MakeEvent(const char* name) {
  JSCallEvent event;
  event.name = name;
  return event;
}

// Runs one operation body: nothing may propagate into the engine's thread.
// During process exit the add-on's state may already be going away, so
// operations then do nothing at all, and the exit waits for those under way.
//
// The engine's threads are not ours: the first call on each gives the thread
// an alternate signal stack (when it has none), so that a stack overflow on
// it still leaves a crash dump.
class EngineCallScope {
 public:
  EngineCallScope() : admitted_(JsEventPath::Instance().EnterEngineCall()) {
    // One flag per thread, set only after admission: a thread refused during exit does no
    // preparation, and an admitted one does it once in its lifetime.
    thread_local bool armed = false;
    if (admitted_ && !armed) {
      armed = true;
      qv::platform::PrepareCrashDumpThread();
    }
  }
  ~EngineCallScope() {
    // A refused EnterEngineCall has already taken its count back; leaving again would cancel the
    // count of another thread's call and let the exit go on too early.
    if (admitted_) JsEventPath::Instance().LeaveEngineCall();
  }
  EngineCallScope(const EngineCallScope&) = delete;
  EngineCallScope& operator=(const EngineCallScope&) = delete;
  bool admitted() const { return admitted_; }

 private:
  const bool admitted_;
};

// The body runs synchronously, so the lambdas below may capture the engine's arguments by
// reference; those pointers need to last only until Guarded returns.
template <typename Body>
void Guarded(Body&& body) {
  // Declared outside the try block, so the call still counts as under way while the catch handlers
  // log.
  EngineCallScope scope;
  if (!scope.admitted()) return;
  try {
    body();
  } catch (const std::exception& e) {
    // Formatting or writing the log line can itself throw, and that must not reach the engine
    // either.
    try {
      ADDON_LOG_ERROR("{} callback failed:{}", kTag, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

// AddJSCall takes the event by non-const reference because queueing stamps its seq. A stopped or
// full queue loses the event with a log line, and the handler is not told.
void Send(JSCallEvent& event) { JsEventPath::Instance().AddJSCall(event); }

void SendNamed(const char* name) {
  JSCallEvent event = MakeEvent(name);
  Send(event);
}

// Shared shape of the availability and mute events: the user in str1 and the flag in int1 as 1 or
// 0, so the script receives a number and not a boolean.
void SendUserFlag(const char* name, const char* userId, bool flag) {
  JSCallEvent event = MakeEvent(name);
  event.str1 = Text(userId);
  event.int1 = flag ? 1 : 0;
  Send(event);
}

}  // namespace

// Sends the code in int1 and the message in str1, which the script gets as its second and seventh
// arguments; the unnamed last pointer is not forwarded.
void LumoraRtcElelctronCallback::onError(int32_t errCode, const char* errMsg, void*) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onError errCode:{},errMsg:{}", kTag, errCode, Text(errMsg));
    JSCallEvent event = MakeEvent(js_event_name::kError);
    event.int1 = errCode;
    event.str1 = Text(errMsg);
    Send(event);
  });
}

// Uses the same slots as onError, so a script can read both alike and tell them apart by name.
void LumoraRtcElelctronCallback::onWarning(int32_t warningCode, const char* warningMsg, void*) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onWarning warningCode:{},warningMsg:{}", kTag, warningCode, Text(warningMsg));
    JSCallEvent event = MakeEvent(js_event_name::kWarning);
    event.int1 = warningCode;
    event.str1 = Text(warningMsg);
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onEnterRoom(int32_t result) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onEnterRoom result:{}", kTag, result);
    JSCallEvent event = MakeEvent(js_event_name::kEnterRoom);
    event.int1 = result;
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onExitRoom(int32_t reason) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onExitRoom reason:{}", kTag, reason);
    JSCallEvent event = MakeEvent(js_event_name::kExitRoom);
    event.int1 = reason;
    Send(event);
  });
}

// The message is sent but not logged, so the log shows just the code of a failed switch.
void LumoraRtcElelctronCallback::onSwitchRole(int32_t errCode, const char* errMsg) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onSwitchRole errCode:{}", kTag, errCode);
    JSCallEvent event = MakeEvent(js_event_name::kSwitchRole);
    event.int1 = errCode;
    event.str1 = Text(errMsg);
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onRemoteUserEnterRoom(const char* userId) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onRemoteUserEnterRoom userId:{}", kTag, Text(userId));
    JSCallEvent event = MakeEvent(js_event_name::kRemoteUserEnterRoom);
    event.str1 = Text(userId);
    Send(event);
  });
}

// The reason goes into int1, the slot that carries it in onExitRoom too.
void LumoraRtcElelctronCallback::onRemoteUserLeaveRoom(const char* userId, int32_t reason) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onRemoteUserLeaveRoom userId:{},reason:{}", kTag, Text(userId), reason);
    JSCallEvent event = MakeEvent(js_event_name::kRemoteUserLeaveRoom);
    event.str1 = Text(userId);
    event.int1 = reason;
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onUserVideoAvailable(const char* userId, bool available) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onUserVideoAvailable userId:{},available:{}", kTag, Text(userId), available);
    SendUserFlag(js_event_name::kUserVideoAvailable, userId, available);
  });
}

void LumoraRtcElelctronCallback::onUserSubStreamAvailable(const char* userId, bool available) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onUserSubStreamAvailable userId:{},available:{}", kTag, Text(userId),
                   available);
    SendUserFlag(js_event_name::kUserSubStreamAvailable, userId, available);
  });
}

// Here 1 means muted, the opposite sense to the availability events, where 1 means available.
void LumoraRtcElelctronCallback::onUserSubStreamMute(const char* userId, bool mute) {
  Guarded([&] {
    ADDON_LOG_DEBUG("{} onUserSubStreamMute userId:{}, mute:{}", kTag, Text(userId), mute);
    SendUserFlag(js_event_name::kUserSubStreamMute, userId, mute);
  });
}

void LumoraRtcElelctronCallback::onUserAudioAvailable(const char* userId, bool available) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onUserAudioAvailable userId:{},available:{}", kTag, Text(userId), available);
    SendUserFlag(js_event_name::kUserAudioAvailable, userId, available);
  });
}

// For stream type 0 at 1280 by 720 the event holds int1 0, int2 1280 and int3 720, with the user
// in str1. onResolutionChange uses the same layout.
void LumoraRtcElelctronCallback::onFirstVideoFrame(const char* userId, int32_t streamType,
                                                   int32_t width, int32_t height) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onFirstVideoFrame userId:{},streamType:{},width:{},height:{}", kTag,
                   Text(userId), streamType, width, height);
    JSCallEvent event = MakeEvent(js_event_name::kFirstVideoFrame);
    event.str1 = Text(userId);
    event.int1 = streamType;
    event.int2 = width;
    event.int3 = height;
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onFirstAudioFrame(const char* userId) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onFirstAudioFrame userId:{}", kTag, Text(userId));
    JSCallEvent event = MakeEvent(js_event_name::kFirstAudioFrame);
    event.str1 = Text(userId);
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onSendFirstLocalVideoFrame(int32_t streamType) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onSendFirstLocalVideoFrame streamType:{}", kTag, streamType);
    JSCallEvent event = MakeEvent(js_event_name::kSendFirstLocalVideoFrame);
    event.int1 = streamType;
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onSendFirstLocalAudioFrame() {
  Guarded([&] {
    ADDON_LOG_INFO("{} onSendFirstLocalAudioFrame", kTag);
    SendNamed(js_event_name::kSendFirstLocalAudioFrame);
  });
}

void LumoraRtcElelctronCallback::onNetworkQuality(LumoraRTC::LumoraQualityInfo localQuality,
                                                  LumoraRTC::LumoraQualityInfo* remoteQuality,
                                                  uint32_t remoteQualityCount) {
  Guarded([&] {
    std::vector<lumora_addon::UserQuality> remote;
    // A null array counts as no remote users whatever the count says; the event still goes out
    // with the local figure.
    if (remoteQuality != nullptr) {
      remote.reserve(remoteQualityCount);
      for (uint32_t i = 0; i < remoteQualityCount; ++i) {
        remote.push_back({Text(remoteQuality[i].userId), remoteQuality[i].quality});
      }
    }
    JSCallEvent event = MakeEvent(js_event_name::kNetworkQuality);
    // The number of users varies while the slots are fixed, so local and remote entries travel
    // together as one JSON text.
    event.str1 = lumora_addon::NetworkQualityJson({Text(localQuality.userId), localQuality.quality},
                                                  remote);
    Send(event);
  });
}

// This overload passes on nothing from the structure: str1 stays empty and the numbers 0. The text
// overload sends the same event name, so a script has to accept an empty text.
void LumoraRtcElelctronCallback::onStatistics(const LumoraRTC::LumoraStatistics*) {
  Guarded([&] { SendNamed(js_event_name::kStatistics); });
}

// The text is forwarded as received, without being parsed; neither overload writes a log line of
// its own.
void LumoraRtcElelctronCallback::onStatistics(const char* statistics) {
  Guarded([&] {
    JSCallEvent event = MakeEvent(js_event_name::kStatistics);
    event.str1 = Text(statistics);
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onConnectionLost() {
  Guarded([&] {
    ADDON_LOG_INFO("{} onConnectionLost()", kTag);
    SendNamed(js_event_name::kConnectionLost);
  });
}

void LumoraRtcElelctronCallback::onTryToReconnect() {
  Guarded([&] {
    ADDON_LOG_INFO("{} onTryToReconnect()", kTag);
    SendNamed(js_event_name::kTryToReconnect);
  });
}

void LumoraRtcElelctronCallback::onConnectionRecovery() {
  Guarded([&] {
    ADDON_LOG_INFO("{} onConnectionRecovery()", kTag);
    SendNamed(js_event_name::kConnectionRecovery);
  });
}

void LumoraRtcElelctronCallback::onSpeedTestResult(const LumoraRTC::LumoraSpeedTestResult* result) {
  Guarded([&] {
    lumora_addon::SpeedTestFigures figures;
    // A null result still sends the event, with the figures left as their type initialises them.
    if (result != nullptr) {
      figures = {Text(result->ip), result->quality, result->upLostRate, result->downLostRate,
                 result->rtt};
    }
    ADDON_LOG_INFO("{} onSpeedTestResult ip:{}, quality:{}", kTag, figures.ip, figures.quality);
    JSCallEvent event = MakeEvent(js_event_name::kSpeedTestResult);
    event.str1 = lumora_addon::SpeedTestJson(figures);
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onUserVoiceVolume(LumoraRTC::LumoraVolumeInfo* userVolumes,
                                                   uint32_t userVolumesCount, uint32_t) {
  Guarded([&] {
    std::vector<lumora_addon::UserVolume> volumes;
    // As in onNetworkQuality, a null array gives an empty list and the event is still sent. The
    // unnamed last parameter is not forwarded.
    if (userVolumes != nullptr) {
      volumes.reserve(userVolumesCount);
      for (uint32_t i = 0; i < userVolumesCount; ++i) {
        volumes.push_back({Text(userVolumes[i].userId), userVolumes[i].volume});
      }
    }
    JSCallEvent event = MakeEvent(js_event_name::kUserVoiceVolume);
    event.str1 = lumora_addon::VoiceVolumeJson(volumes);
    Send(event);
  });
}

// Passes type in int1 and state in int2 as the engine's bare numbers, so the script has to know
// their meaning.
void LumoraRtcElelctronCallback::onDeviceChange(const char* deviceId, int32_t type, int32_t state) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onDeviceChange deviceId:{},type:{},state:{}", kTag, Text(deviceId), type,
                   state);
    JSCallEvent event = MakeEvent(js_event_name::kDeviceChange);
    event.str1 = Text(deviceId);
    event.int1 = type;
    event.int2 = state;
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onTestMicVolume(uint32_t volume) {
  Guarded([&] {
    JSCallEvent event = MakeEvent(js_event_name::kTestMicVolume);
    // int4 is an unsigned slot like the parameter, so the script finds the volume in the fifth
    // argument and not in the second.
    event.int4 = volume;
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onTestSpeakerVolume(uint32_t volume) {
  Guarded([&] {
    JSCallEvent event = MakeEvent(js_event_name::kTestSpeakerVolume);
    event.int4 = volume;
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onResolutionChange(const char* userId, int32_t streamType,
                                                    int32_t newWidth, int32_t newHeight) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onResolutionChange: userId:{}, streamType:{}, width:{},height:{}", kTag,
                   Text(userId), streamType, newWidth, newHeight);
    JSCallEvent event = MakeEvent(js_event_name::kResolutionChange);
    event.str1 = Text(userId);
    event.int1 = streamType;
    event.int2 = newWidth;
    event.int3 = newHeight;
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onScreenCaptureStarted() {
  Guarded([&] {
    ADDON_LOG_INFO("{} onScreenCaptureStarted()", kTag);
    SendNamed(js_event_name::kScreenCaptureStarted);
  });
}

// The paused, resumed and stopped events share one layout, with the reason in int1; the started
// event carries no value.
void LumoraRtcElelctronCallback::onScreenCapturePaused(int32_t reason) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onScreenCapturePaused(reason:{})", kTag, reason);
    JSCallEvent event = MakeEvent(js_event_name::kScreenCapturePaused);
    event.int1 = reason;
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onScreenCaptureResumed(int32_t reason) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onScreenCaptureResumed(reason:{})", kTag, reason);
    JSCallEvent event = MakeEvent(js_event_name::kScreenCaptureResumed);
    event.int1 = reason;
    Send(event);
  });
}

void LumoraRtcElelctronCallback::onScreenCaptureStoped(int32_t reason) {
  Guarded([&] {
    ADDON_LOG_INFO("{} onScreenCaptureStoped(reason:{})", kTag, reason);
    JSCallEvent event = MakeEvent(js_event_name::kScreenCaptureStoped);
    event.int1 = reason;
    Send(event);
  });
}
