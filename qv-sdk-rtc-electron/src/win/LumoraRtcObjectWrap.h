// The JavaScript class LumoraRtcObjectWrap: drives the engine, delivers its
// events to JavaScript and sets up the add-on's logs and crash dumps.
//
// Where state lives. The module may be loaded any number of times, into any
// number of JavaScript environments (the main thread, Workers, reloaded
// windows), one after another or at once. Its state is of exactly two kinds:
//
// Process-wide: ProcessState below (the engine instance, the engine callback
//   objects, the dump directory, and whatever else the engine holds pointers
//   to) and the event path (JsEventPath, with its own lock). Created once at
//   first use, never destroyed, because engine threads may reach it at any
//   time until the process ends. Every read and write of ProcessState holds
//   State().mutex, on whichever JavaScript thread the handler runs. Engine
//   threads never take State().mutex (handlers call into the engine while
//   holding it), and no JavaScript value is ever kept in process-wide state.
//
// Per environment: AddonEnv (AddonEnv.h), the environment's instance data,
//   one per load: the class constructor and the list of the environment's
//   live objects. Released by that environment's clean-up.
//
// Per object: a thread-safe function or reference an object needs (frame
//   delivery, render functions) belongs to the object's environment env_:
//   - create it on that environment's thread, never while env_data_ is null
//     or the environment is closing;
//   - the thread that calls it is started by the object and joined by the
//     object: in destroy, in the destructor, and in OnEnvTeardown, whichever
//     comes first (each must be a no-op once done);
//   - OnEnvTeardown runs while the environment is still whole: stop the
//     object's threads, release its functions and delete its references
//     there; after it only the destructor runs, with no JavaScript;
//   - a thread-safe function's finaliser may run on environment teardown
//     before or after OnEnvTeardown, and must not assume the object exists.
//   Engine callback objects and render callbacks are process-wide (the
//   engine holds them): registered and unregistered under State().mutex,
//   and deleted only once the engine can no longer call them.
//
// Handlers: registered through Method<> so that no C++ exception (an
// allocation failure in an argument conversion) ever leaves a handler; it
// becomes a JavaScript exception instead. A handler converts all its
// arguments before it takes State().mutex (a conversion may run user code
// that calls another method), and never calls JavaScript while holding it.
// A text used as a path or a name is refused with an error line when it
// holds a NUL (JsArgs::HasNul), never passed on cut short.
#pragma once

#include <napi.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ILumoraRTCCloud.h"
#include "JSCallEvent.h"

class AddonEnv;
class LumoraRtcElelctronCallback;

class LumoraRtcObjectWrap : public Napi::ObjectWrap<LumoraRtcObjectWrap> {
 public:
  static Napi::Function Init(Napi::Env env, Napi::Object exports);

  explicit LumoraRtcObjectWrap(const Napi::CallbackInfo& info);
  ~LumoraRtcObjectWrap() override;

  // Engine threads: queues the event for the JavaScript callback.
  void AddJSCall(JSCallEvent& event);

  // The environment's clean-up, on its JavaScript thread, while it is still
  // whole. The object must let go of everything of that environment.
  void OnEnvTeardown();

  // The environment's clean-up: unregisters from the engine the callback
  // objects constructed in env; they are deleted once the engine instance is
  // gone.
  static void ReleaseEnvCallbacks(napi_env env);

 private:
  // One engine callback object, with the environment whose construction
  // registered it.
  struct RegisteredCallback {
    std::unique_ptr<LumoraRtcElelctronCallback> callback;
    napi_env env = nullptr;
  };

  // Process-wide state (see above), behind its one lock.
  struct ProcessState {
    std::mutex mutex;
    LumoraRTC::ILumoraRTCCloud* instance_rtc_ = nullptr;  // owned by the engine
    // Registered with the live engine instance, oldest first; the newest is
    // the one of the latest construction.
    std::vector<RegisteredCallback> callbacks_;
    // Unregistered (their environment went away); deleted with the instance.
    std::vector<std::unique_ptr<LumoraRtcElelctronCallback>> retired_callbacks_;
    std::string dump_directory_;
  };
  static ProcessState& State();

  // Runs a handler; a C++ exception escaping it becomes a JavaScript error.
  template <Napi::Value (LumoraRtcObjectWrap::*Handler)(const Napi::CallbackInfo&)>
  Napi::Value Method(const Napi::CallbackInfo& info);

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
  AddonEnv* env_data_;  // null once the environment's clean-up has run
};
