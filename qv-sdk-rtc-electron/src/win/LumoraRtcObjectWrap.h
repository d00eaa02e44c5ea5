// The JavaScript class LumoraRtcObjectWrap: drives the engine, delivers its
// events to JavaScript and sets up the add-on's logs and crash dumps.
//
// The engine instance, the callback object and the event path exist once per
// process; every handler runs on the JavaScript thread.
#pragma once

#include <napi.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ILumoraRTCCloud.h"
#include "JSCallEvent.h"

class LumoraRtcElelctronCallback;

class LumoraRtcObjectWrap : public Napi::ObjectWrap<LumoraRtcObjectWrap> {
 public:
  static Napi::Function Init(Napi::Env env, Napi::Object exports);

  explicit LumoraRtcObjectWrap(const Napi::CallbackInfo& info);
  ~LumoraRtcObjectWrap() override;

  // Engine threads: queues the event for the JavaScript callback.
  void AddJSCall(JSCallEvent& event);

 private:
  // Process-wide state, created at first use and never destroyed, so that
  // engine threads still running at process exit find it intact.
  struct ProcessState {
    std::mutex mutex;
    LumoraRTC::ILumoraRTCCloud* instance_rtc_ = nullptr;  // owned by the engine
    std::unique_ptr<LumoraRtcElelctronCallback> rtc_callback_;
    // Callback objects of earlier constructions, still registered with the
    // live engine instance; deleted once that instance is gone.
    std::vector<std::unique_ptr<LumoraRtcElelctronCallback>> earlier_callbacks_;
    std::string dump_directory_;
  };
  static ProcessState& State();

  Napi::Value destroy(const Napi::CallbackInfo& info);
  Napi::Value setCallback(const Napi::CallbackInfo& info);
  Napi::Value removeCallback(const Napi::CallbackInfo& info);

  // Audio, devices and the speed test (LumoraRtcObjectWrap_audio.cpp,
  // LumoraRtcObjectWrap_devices.cpp).
  Napi::Value startLocalAudio(const Napi::CallbackInfo& info);
  Napi::Value stopLocalAudio(const Napi::CallbackInfo& info);
  Napi::Value muteLocalAudio(const Napi::CallbackInfo& info);
  Napi::Value muteRemoteAudio(const Napi::CallbackInfo& info);
  Napi::Value muteAllRemoteAudio(const Napi::CallbackInfo& info);
  Napi::Value enableAudioVolumeEvaluation(const Napi::CallbackInfo& info);
  Napi::Value getDevicesList(const Napi::CallbackInfo& info);
  Napi::Value getCurrentDevice(const Napi::CallbackInfo& info);
  Napi::Value setCurrentDevice(const Napi::CallbackInfo& info);
  Napi::Value startCameraDeviceTestView(const Napi::CallbackInfo& info);
  Napi::Value stopCameraDeviceTest(const Napi::CallbackInfo& info);
  Napi::Value startMicDeviceTest(const Napi::CallbackInfo& info);
  Napi::Value stopMicDeviceTest(const Napi::CallbackInfo& info);
  Napi::Value startSpeakerDeviceTest(const Napi::CallbackInfo& info);
  Napi::Value stopSpeakerDeviceTest(const Napi::CallbackInfo& info);
  Napi::Value startSpeedTest(const Napi::CallbackInfo& info);
  Napi::Value stopSpeedTest(const Napi::CallbackInfo& info);

  // Screen sharing (LumoraRtcObjectWrap_screen.cpp).
  Napi::Value getScreenCaptureSources(const Napi::CallbackInfo& info);
  Napi::Value selectScreenCaptureTarget(const Napi::CallbackInfo& info);
  Napi::Value startScreenCapture(const Napi::CallbackInfo& info);
  Napi::Value stopScreenCapture(const Napi::CallbackInfo& info);
  Napi::Value addExcludedShareWindow(const Napi::CallbackInfo& info);
  Napi::Value removeExcludedShareWindow(const Napi::CallbackInfo& info);
  Napi::Value removeAllExcludedShareWindows(const Napi::CallbackInfo& info);

  // Beauty and background (LumoraRtcObjectWrap_beauty.cpp).
  Napi::Value setBeautyStyle(const Napi::CallbackInfo& info);
  Napi::Value setThinFaceLevel(const Napi::CallbackInfo& info);
  Napi::Value setNarrowFaceLevel(const Napi::CallbackInfo& info);
  Napi::Value setVShapedFaceLevel(const Napi::CallbackInfo& info);
  Napi::Value setShortFaceLevel(const Napi::CallbackInfo& info);
  Napi::Value setHairlineLevel(const Napi::CallbackInfo& info);
  Napi::Value setNoseWingLevel(const Napi::CallbackInfo& info);
  Napi::Value setBigEyeLevel(const Napi::CallbackInfo& info);
  Napi::Value setLipstickLevel(const Napi::CallbackInfo& info);
  Napi::Value setBlushLevel(const Napi::CallbackInfo& info);
  Napi::Value setBackgroundOperation(const Napi::CallbackInfo& info);
  Napi::Value setEnableBackgroundOps(const Napi::CallbackInfo& info);
  Napi::Value checkMatrixSupport(const Napi::CallbackInfo& info);

  // One face level: converts it, logs "<name> style:{}" and calls the engine.
  using FaceLevelSetter = void (LumoraRTC::ILumoraRTCCloud::*)(float);
  Napi::Value SetFaceLevel(const Napi::CallbackInfo& info, const char* name, FaceLevelSetter setter);
  Napi::Value setLogDirPath(const Napi::CallbackInfo& info);
  Napi::Value setLogLevel(const Napi::CallbackInfo& info);
  Napi::Value setConsoleEnabled(const Napi::CallbackInfo& info);

  napi_env env_;
};
