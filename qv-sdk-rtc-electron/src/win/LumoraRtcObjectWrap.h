// The JavaScript class LumoraRtcObjectWrap: drives the engine, delivers its
// events and video frames to JavaScript, manages render windows and sets up
// the add-on's logs and crash dumps.
//
// The handlers live by concern: this class's .cpp (life cycle, event
// callback, logs), LumoraRtcObjectWrap_table.cpp (the method table, in its
// fixed order), LumoraRtcObjectWrap_video.cpp (room, role, video and stream
// methods, render callbacks) and LumoraRtcObjectWrap_window.cpp (render
// windows).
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
//   holding it). No JavaScript value or reference is kept in process-wide
//   state; the one exception is the event path's thread-safe function, which
//   is tagged with the environment that set the callback and let go by that
//   environment's clean-up (JsEventPath::StopDeliveryOf) or its finaliser.
//
// Per environment: AddonEnv (AddonEnv.h), the environment's instance data,
//   one per load: the list of the environment's live objects. Released by
//   that environment's clean-up.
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
// A text used as a path or a name (JsArgs::CText) is refused with an error
// line when it holds a NUL (TextsAccepted), never passed on cut short: no
// engine call is made with any of the call's texts.
#pragma once

#include <napi.h>

#include <exception>
#include <map>
#include <new>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ILumoraRTCCloud.h"
#include "JSCallEvent.h"

class AddonEnv;
class LumoraRtcElelctronCallback;
class RemoteRenderFunctions;
class VideoFrameDelivery;
class VideoRenderCallback;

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
  // The environment's clean-up: unregisters from the engine the render
  // callbacks whose frames went to objects of env, so that a later
  // environment (a reloaded window) can register its own.
  static void ReleaseEnvRenderCallbacks(napi_env env);

 private:
  // One engine callback object, with the environment whose construction
  // registered it.
  struct RegisteredCallback {
    std::unique_ptr<LumoraRtcElelctronCallback> callback;
    napi_env env = nullptr;
  };

  // One render callback registered with the engine, with the environment of
  // the object whose frames it carries.
  struct RenderEntry {
    std::unique_ptr<VideoRenderCallback> callback;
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
    // The engine's render callbacks by user id ("" is the local user);
    // deleted once the engine instance is gone.
    std::map<std::string, RenderEntry> render_callback_map_;
    std::vector<std::unique_ptr<VideoRenderCallback>> retired_render_callbacks_;
  };
  static ProcessState& State();

  // Orders startLocalPreview, startRemoteView and updateRemoteView across
  // every JavaScript thread; taken before State().mutex, never after it.
  // Recursive: an argument conversion under it may run JavaScript that
  // calls one of them again on the same thread.
  static std::recursive_mutex& ViewLock();

  // True while an engine instance exists (read under State().mutex).
  static bool EngineAlive();
  // Runs fn(instance) under State().mutex when an engine instance exists;
  // false when none does. fn must not call JavaScript.
  template <typename Fn>
  static bool WithEngine(Fn&& fn);

  // The JavaScript method table, in its fixed order.
  static std::vector<PropertyDescriptor> MethodTable();

  // The frame delivery of this object, made on first use; null while the
  // environment is closing.
  std::shared_ptr<VideoFrameDelivery> Delivery();
  // destroy, the destructor and OnEnvTeardown: ends this object's frame
  // delivery (a no-op once done).
  void StopVideoDelivery();
  // destroy, under State().mutex once the engine instance is gone.
  static void DeleteRenderCallbacksLocked(ProcessState& state);

  // Runs a handler; a C++ exception escaping it becomes a JavaScript error.
  template <Napi::Value (LumoraRtcObjectWrap::*Handler)(const Napi::CallbackInfo&)>
  Napi::Value Method(const Napi::CallbackInfo& info);
  enum class HandlerFailure { kOutOfMemory, kException, kUnknown };
  // Logs the failure and throws a JavaScript error unless one is pending.
  static void HandlerFailed(napi_env env, HandlerFailure failure, const char* what);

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

  // Room, role, video and stream methods (LumoraRtcObjectWrap_video.cpp).
  Napi::Value setENV(const Napi::CallbackInfo& info);
  Napi::Value getSdkVersion(const Napi::CallbackInfo& info);
  Napi::Value enterRoom(const Napi::CallbackInfo& info);
  Napi::Value exitRoom(const Napi::CallbackInfo& info);
  Napi::Value switchRole(const Napi::CallbackInfo& info);
  Napi::Value setDefaultStreamRecvMode(const Napi::CallbackInfo& info);
  Napi::Value startLocalPreview(const Napi::CallbackInfo& info);
  Napi::Value updateLocalView(const Napi::CallbackInfo& info);
  Napi::Value stopLocalPreview(const Napi::CallbackInfo& info);
  Napi::Value muteLocalVideo(const Napi::CallbackInfo& info);
  Napi::Value startRemoteView(const Napi::CallbackInfo& info);
  Napi::Value updateRemoteView(const Napi::CallbackInfo& info);
  Napi::Value stopRemoteView(const Napi::CallbackInfo& info);
  Napi::Value stopAllRemoteView(const Napi::CallbackInfo& info);
  Napi::Value muteRemoteVideoStream(const Napi::CallbackInfo& info);
  Napi::Value muteAllRemoteVideoStreams(const Napi::CallbackInfo& info);
  Napi::Value setVideoEncoderParam(const Napi::CallbackInfo& info);
  Napi::Value setLocalRenderParams(const Napi::CallbackInfo& info);
  Napi::Value enableSmallVideoStream(const Napi::CallbackInfo& info);
  Napi::Value startMultiVideoRender(const Napi::CallbackInfo& info);
  Napi::Value stopMultiVideoRender(const Napi::CallbackInfo& info);
  Napi::Value setLocalVideoRenderCallback(const Napi::CallbackInfo& info);
  Napi::Value setRemoteVideoRenderCallback(const Napi::CallbackInfo& info);

  // Render windows (LumoraRtcObjectWrap_window.cpp); no engine needed.
  Napi::Value setWindowPos(const Napi::CallbackInfo& info);
  Napi::Value createVideoRenderView(const Napi::CallbackInfo& info);
  Napi::Value deleteVideoRenderView(const Napi::CallbackInfo& info);
  Napi::Value setViewLayerConfig(const Napi::CallbackInfo& info);

  napi_env env_;
  AddonEnv* env_data_;  // null once the environment's clean-up has run
  // Per object (its environment): the functions given to
  // setRemoteVideoRenderCallback, shared with the frame delivery that calls them.
  std::shared_ptr<RemoteRenderFunctions> remote_render_functions_;
  // Per object until destroy: thread-safe functions, delivery thread and
  // frame buffer, shared with the engine's render callbacks.
  std::shared_ptr<VideoFrameDelivery> video_delivery_;
};

template <Napi::Value (LumoraRtcObjectWrap::*Handler)(const Napi::CallbackInfo&)>
Napi::Value LumoraRtcObjectWrap::Method(const Napi::CallbackInfo& info) {
  try {
    return (this->*Handler)(info);
  } catch (const std::bad_alloc&) {
    HandlerFailed(info.Env(), HandlerFailure::kOutOfMemory, nullptr);
  } catch (const std::exception& e) {
    HandlerFailed(info.Env(), HandlerFailure::kException, e.what());
  } catch (...) {
    HandlerFailed(info.Env(), HandlerFailure::kUnknown, nullptr);
  }
  return Napi::Value();
}

template <typename Fn>
bool LumoraRtcObjectWrap::WithEngine(Fn&& fn) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.instance_rtc_ == nullptr) return false;
  fn(state.instance_rtc_);
  return true;
}
