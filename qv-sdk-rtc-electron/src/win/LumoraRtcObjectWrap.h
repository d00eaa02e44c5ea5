// The JavaScript class LumoraRtcObjectWrap: drives the engine, delivers its
// events and video frames to JavaScript, manages render windows and sets up
// the add-on's logs and crash dumps.
//
// Process-wide (ProcessState): the engine instance, the callback object, the
// event path, the engine's render callbacks by user (render_callback_map_,
// under its own lock) and the view lock. Per object, and so per JavaScript
// environment: its frame delivery (thread-safe functions, delivery thread,
// frame buffer) and its remote render functions. Every handler runs on the
// JavaScript thread of its object.
//
// The method handlers live by concern: this file's .cpp (life cycle, event
// callback, logs), LumoraRtcObjectWrap_video.cpp (room, role, video and
// stream methods, render callbacks) and LumoraRtcObjectWrap_window.cpp
// (render windows).
#pragma once

#include <napi.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ILumoraRTCCloud.h"
#include "JSCallEvent.h"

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

 private:
  // Process-wide state, created at first use and never destroyed, so that
  // engine threads still running at process exit find it intact.
  struct ProcessState {
    LumoraRTC::ILumoraRTCCloud* instance_rtc_ = nullptr;  // owned by the engine
    std::unique_ptr<LumoraRtcElelctronCallback> rtc_callback_;
    // Callback objects of earlier constructions, still registered with the
    // live engine instance; deleted once that instance is gone.
    std::vector<std::unique_ptr<LumoraRtcElelctronCallback>> earlier_callbacks_;
    std::string dump_directory_;
    // The engine's render callbacks by user id ("" is the local user); they
    // stay registered until destroy has destroyed the engine instance.
    std::mutex render_mutex_;
    std::map<std::string, std::unique_ptr<VideoRenderCallback>> render_callback_map_;
    // Orders startLocalPreview, startRemoteView and updateRemoteView. Recursive:
    // an argument conversion may run JavaScript that calls one of them again.
    std::recursive_mutex view_lock_;
  };
  static ProcessState& State();

  // The JavaScript method table, in its fixed order.
  static std::vector<PropertyDescriptor> MethodTable();

  // The frame delivery of this object, made on first use.
  std::shared_ptr<VideoFrameDelivery> Delivery();
  // destroy and the destructor: ends this object's frame delivery.
  void StopVideoDelivery();
  // destroy, after the engine instance is gone: deletes every render callback.
  static void DeleteRenderCallbacks();

  Napi::Value destroy(const Napi::CallbackInfo& info);
  Napi::Value setCallback(const Napi::CallbackInfo& info);
  Napi::Value removeCallback(const Napi::CallbackInfo& info);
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
  // Per object: the functions given to setRemoteVideoRenderCallback, shared
  // with the frame delivery that calls them.
  std::shared_ptr<RemoteRenderFunctions> remote_render_functions_;
  // Per object until destroy: thread-safe functions, delivery thread and
  // frame buffer, shared with the engine's render callbacks.
  std::shared_ptr<VideoFrameDelivery> video_delivery_;
};
