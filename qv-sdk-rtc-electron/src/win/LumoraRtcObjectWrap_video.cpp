// Room, role, video and stream methods of LumoraRtcObjectWrap, and the two
// methods that register render callbacks for video frames.
//
// Each forwarder looks for the engine instance, converts its arguments by
// position (outside State().mutex: a conversion may run JavaScript), then
// under State().mutex looks again, writes its line and calls one engine
// operation. After a failed conversion the JavaScript exception stays
// pending and the engine is not called.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "AddonEnv.h"
#include "AddonLog.h"
#include "LumoraRtcObjectWrap.h"
#include "NapiArgs.h"
#include "VideoFrameDelivery.h"
#include "VideoRenderCallback.h"

namespace {

using Engine = LumoraRTC::ILumoraRTCCloud;

// getSdkVersion hands this out when no engine instance exists; with an instance the engine's own
// answer replaces it.
constexpr char kSdkVersionWithoutEngine[] = "1.1.2";
constexpr int32_t kRenderPixelFormat = LumoraRTC::LumoraVideoPixelFormatBGRA32;  // 3
// Key of the local callback in render_callback_map_, beside the remote entries, which are keyed by
// user id. ReleaseEnvRenderCallbacks compares with it to choose between the local and the remote
// engine call.
constexpr char kLocalUser[] = "";

// The seven fields of VideoEncoderParams from arguments first..first+6.
LumoraRTC::VideoEncoderParams EncoderParamsFrom(JsArgs& args, size_t first) {
  // Conversion failures are not reported here, so the caller must check args.ok() before using the
  // result. With first = 1 (setVideoEncoderParam) arguments 1 to 7 are read; with first = 2
  // (enableSmallVideoStream) arguments 2 to 8.
  LumoraRTC::VideoEncoderParams p;
  p.videoResolution = args.Int(first);
  p.resMode = args.Int(first + 1);
  p.videoFps = args.Uint(first + 2);
  p.videoBitrate = args.Uint(first + 3);
  p.minVideoBitrate = args.Uint(first + 4);
  p.maxVideoBitrate = args.Uint(first + 5);
  p.enableAdjustRes = args.Bool(first + 6);
  return p;
}

}  // namespace

// ---- state of the frame path ----

bool LumoraRtcObjectWrap::EngineAlive() {
  ProcessState& state = State();
  // The lock is dropped on return, so the answer may be out of date at once. It only spares the
  // caller needless conversions; code that uses the instance must check it again under the mutex.
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.instance_rtc_ != nullptr;
}

std::recursive_mutex& LumoraRtcObjectWrap::ViewLock() {
  // One lock for all objects of the class, allocated once and never deleted, so no static
  // destructor can remove it while a thread still uses it at process exit. It is recursive because
  // its holders convert arguments under it, and JavaScript run by a conversion may call a view
  // method again on the same thread.
  static std::recursive_mutex* const lock = new std::recursive_mutex();
  return *lock;
}

std::shared_ptr<VideoFrameDelivery> LumoraRtcObjectWrap::Delivery() {
  // Nothing new for an environment that is going away.
  if (env_data_ == nullptr || env_data_->closing()) return nullptr;
  // Created on first use. It shares remote_render_functions_ with this object, so functions stored
  // before the delivery existed are found by it too.
  if (!video_delivery_) video_delivery_ = std::make_shared<VideoFrameDelivery>(remote_render_functions_);
  return video_delivery_;
}

void LumoraRtcObjectWrap::StopVideoDelivery() {
  // Moving the pointer out leaves the member empty, so a second call returns at the check below,
  // and a later Delivery() makes a new object unless the environment is closing. The local pointer
  // keeps the delivery alive until Join has returned.
  std::shared_ptr<VideoFrameDelivery> delivery = std::move(video_delivery_);
  if (!delivery) return;
  // Stop must come before Join: it sets the stop flag and wakes the delivery thread from its timed
  // wait or from a call blocked on a full queue. Join alone would wait for a thread that has no
  // reason to end.
  delivery->Stop();
  delivery->Join();
}

// The caller must hold state.mutex; none is taken here. The engine was given raw pointers to these
// callbacks, so call this only when it can no longer use them, which is also why the retired ones
// are dropped here and not earlier.
void LumoraRtcObjectWrap::DeleteRenderCallbacksLocked(ProcessState& state) {
  state.render_callback_map_.clear();
  state.retired_render_callbacks_.clear();
}

// Takes back only the callbacks registered from env. With a local entry from environment A and an
// entry "u1" from B, releasing A unregisters and retires the local one and leaves "u1" working.
// Once an entry is erased, its key is free for a new registration.
void LumoraRtcObjectWrap::ReleaseEnvRenderCallbacks(napi_env env) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto& map = state.render_callback_map_;
  for (auto it = map.begin(); it != map.end();) {
    if (it->second.env != env) {
      ++it;
      continue;
    }
    // The engine calls it no more once the null registration has returned;
    // it is still kept until the instance is gone.
    if (state.instance_rtc_ != nullptr) {
      if (it->first == kLocalUser) {
        state.instance_rtc_->setLocalVideoRenderCallback(kRenderPixelFormat, 0, nullptr);
      } else {
        state.instance_rtc_->setRemoteVideoRenderCallback(it->first.c_str(), kRenderPixelFormat, 0, nullptr);
      }
    }
    // The callback is moved out before the erase, which would otherwise destroy it together with
    // its entry.
    state.retired_render_callbacks_.push_back(std::move(it->second.callback));
    // erase returns the next entry, so the loop must not advance the iterator itself on this path.
    it = map.erase(it);
  }
}

// ---- forwarders ----

Napi::Value LumoraRtcObjectWrap::setENV(const Napi::CallbackInfo& info) {
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  const std::string env = args.CText(1, "env");
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    if (!TextsAccepted(args, "setENV")) return;
    ADDON_LOG_INFO("setENV env:{}", env);
    rtc->setENV(env.c_str());
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::getSdkVersion(const Napi::CallbackInfo& info) {
  std::string version = kSdkVersionWithoutEngine;
  WithEngine([&](Engine*) {
    // The version is copied into a std::string while the engine is held, and the JavaScript string
    // is made afterwards, outside the lock. A null text becomes an empty string, since building a
    // std::string from null is undefined.
    const char* text = Engine::getSDKVersion();
    version = text != nullptr ? text : "";
  });
  return Napi::String::New(info.Env(), version);
}

Napi::Value LumoraRtcObjectWrap::enterRoom(const Napi::CallbackInfo& info) {
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  const std::string sdkAppId = args.CText(1, "sdkAppId");
  const std::string userId = args.CText(2, "userId");
  const std::string userSig = args.CText(3, "userSig");
  const std::string appKey = args.CText(4, "appKey");
  const std::string roomId = args.CText(5, "roomId");
  const int32_t timeoutSec = args.Int(6);
  const std::string businessInfo = args.CText(7, "businessInfo");
  const std::string serverUrl = args.CText(8, "serverUrl");
  args.Int(9);  // converted, and has no further effect
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    if (!TextsAccepted(args, "enterRoom")) return;
    ADDON_LOG_INFO("enterRoom sdkAppId:{}, userId:{}, roomId:{}", sdkAppId, userId, roomId);
    LumoraRTC::EnterRoomParams params;
    params.sdkAppId = sdkAppId.c_str();
    params.userId = userId.c_str();
    params.userSig = userSig.c_str();
    params.appKey = appKey.c_str();
    params.roomId = roomId.c_str();
    params.timeoutSec = timeoutSec;
    params.businessInfo = businessInfo.c_str();
    params.serverUrl = serverUrl.c_str();
    rtc->enterRoom(&params, 0);
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::exitRoom(const Napi::CallbackInfo& info) {
  // With no arguments to convert, no JavaScript can run first, so the early EngineAlive check is
  // not needed and WithEngine's own look is enough.
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("exitRoom !");
    rtc->exitRoom();
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::switchRole(const Napi::CallbackInfo& info) {
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  // The number goes to the engine as converted, with no range check on this side.
  const int32_t role = args.Int(1);
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("switchRole role:{}", role);
    rtc->switchRole(role);
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::setDefaultStreamRecvMode(const Napi::CallbackInfo& info) {
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  const bool autoRecvAudio = args.Bool(1);
  const bool autoRecvVideo = args.Bool(2);
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("setDefaultStreamRecvMode autoRecvAudio:{}, autoRecvVideo:{}", autoRecvAudio, autoRecvVideo);
    rtc->setDefaultStreamRecvMode(autoRecvAudio, autoRecvVideo);
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::startLocalPreview(const Napi::CallbackInfo& info) {
  // The view lock first, then the conversion and the first line; only then
  // is the instance looked for.
  std::lock_guard<std::recursive_mutex> view_lock(ViewLock());
  JsArgs args = ArgsOfCall(info);
  const int32_t view = args.Int(1);
  if (!args.ok()) return info.Env().Undefined();
  ADDON_LOG_INFO("startLocalPreview view:{}", view);
  const bool called = WithEngine([&](Engine* rtc) {
    rtc->startLocalPreview(view);
    // Written only after the engine call has returned. A first line with neither this one nor the
    // error below therefore points to a call that has not come back.
    ADDON_LOG_INFO("startLocalPreview view:{} end", view);
  });
  if (!called) ADDON_LOG_ERROR("startLocalPreview instance_rtc_ is null!");
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::updateLocalView(const Napi::CallbackInfo& info) {
  // Unlike startLocalPreview, the instance is looked for first, so without an engine the argument
  // is not converted and nothing is logged.
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  const int32_t view = args.Int(1);
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("updateLocalView rendView:{}", view);
    rtc->updateLocalView(view);
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::stopLocalPreview(const Napi::CallbackInfo& info) {
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("stopLocalPreview !");
    rtc->stopLocalPreview();
    ADDON_LOG_INFO("stopLocalPreview end!");
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::muteLocalVideo(const Napi::CallbackInfo& info) {
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  const bool mute = args.Bool(1);
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("muteLocalVideo mute:{}", mute);
    rtc->muteLocalVideo(mute);
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::startRemoteView(const Napi::CallbackInfo& info) {
  std::lock_guard<std::recursive_mutex> view_lock(ViewLock());
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  const std::string userId = args.CText(1, "user_id");
  const int32_t streamType = args.Int(2);
  const int32_t view = args.Int(3);
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    if (!TextsAccepted(args, "startRemoteView")) return;
    ADDON_LOG_INFO("startRemoteView user_id:{}, stream_type:{}, rend_view:{}", userId, streamType, view);
    rtc->startRemoteView(userId.c_str(), streamType, view);
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::updateRemoteView(const Napi::CallbackInfo& info) {
  std::lock_guard<std::recursive_mutex> view_lock(ViewLock());
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  const std::string userId = args.CText(1, "user_id");
  const int32_t streamType = args.Int(2);
  const int32_t view = args.Int(3);
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    if (!TextsAccepted(args, "updateRemoteView")) return;
    ADDON_LOG_INFO("updateRemoteView user_id:{}, stream_type:{}, rend_view:{}", userId, streamType, view);
    rtc->updateRemoteView(userId.c_str(), streamType, view);
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::stopRemoteView(const Napi::CallbackInfo& info) {
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  const std::string userId = args.CText(1, "user_id");
  const int32_t streamType = args.Int(2);
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    if (!TextsAccepted(args, "stopRemoteView")) return;
    ADDON_LOG_INFO("stopRemoteView user_id:{}, stream_type:{}", userId, streamType);
    rtc->stopRemoteView(userId.c_str(), streamType);
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::stopAllRemoteView(const Napi::CallbackInfo& info) {
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("stopAllRemoteView !");
    rtc->stopAllRemoteView();
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::muteRemoteVideoStream(const Napi::CallbackInfo& info) {
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  const std::string userId = args.CText(1, "user_id");
  const bool mute = args.Bool(2);
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    if (!TextsAccepted(args, "muteRemoteVideoStream")) return;
    ADDON_LOG_INFO("muteRemoteVideoStream user_id:{}, mute:{}", userId, mute);
    rtc->muteRemoteVideoStream(userId.c_str(), mute);
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::muteAllRemoteVideoStreams(const Napi::CallbackInfo& info) {
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  const bool mute = args.Bool(1);
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("muteAllRemoteVideoStreams mute:{}", mute);
    rtc->muteAllRemoteVideoStreams(mute);
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::setVideoEncoderParam(const Napi::CallbackInfo& info) {
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  const LumoraRTC::VideoEncoderParams params = EncoderParamsFrom(args, 1);
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("setVideoEncoderParam !");
    // The engine gets the address of a local that lives until this handler returns.
    rtc->setVideoEncoderParam(&params);
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::setLocalRenderParams(const Napi::CallbackInfo& info) {
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  LumoraRTC::LocalRenderParams params;
  params.rotation = args.Int(1);
  params.fill_mode = args.Int(2);
  params.mirror_type = args.Int(3);
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("setLocalRenderParams rotation:{}, fill_mode:{},mirror_type:{}", params.rotation,
                   params.fill_mode, params.mirror_type);
    rtc->setLocalRenderParams(&params);
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::enableSmallVideoStream(const Napi::CallbackInfo& info) {
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  const bool enable = args.Bool(1);
  // Every field from the arguments: missing ones are 0 and false, not the
  // engine's defaults.
  const LumoraRTC::VideoEncoderParams params = EncoderParamsFrom(args, 2);
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("enableSmallVideoStream enable:{}", enable);
    // The params are passed even when enable is false, so their seven arguments are converted in
    // both cases.
    rtc->enableSmallVideoStream(enable, &params);
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::startMultiVideoRender(const Napi::CallbackInfo& info) {
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  const std::string userId = args.CText(1, "user_id");
  const int32_t streamType = args.Int(2);
  const int32_t view = args.Int(3);
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    if (!TextsAccepted(args, "startMultiVideoRender")) return;
    ADDON_LOG_INFO("startMultiVideoRender user_id:{}, stream_type:{}, rend_view:{}", userId, streamType, view);
    rtc->startMultiVideoRender(userId.c_str(), streamType, view);
  });
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::stopMultiVideoRender(const Napi::CallbackInfo& info) {
  if (!EngineAlive()) return info.Env().Undefined();
  JsArgs args = ArgsOfCall(info);
  const std::string userId = args.CText(1, "user_id");
  const int32_t streamType = args.Int(2);
  const int32_t view = args.Int(3);
  if (!args.ok()) return info.Env().Undefined();
  WithEngine([&](Engine* rtc) {
    if (!TextsAccepted(args, "stopMultiVideoRender")) return;
    ADDON_LOG_INFO("stopMultiVideoRender user_id:{}, stream_type:{}, rend_view:{}", userId, streamType, view);
    rtc->stopMultiVideoRender(userId.c_str(), streamType, view);
  });
  return info.Env().Undefined();
}

// ---- render callbacks ----

Napi::Value LumoraRtcObjectWrap::setLocalVideoRenderCallback(const Napi::CallbackInfo& info) {
  // Stored with the map entry below; ReleaseEnvRenderCallbacks later matches entries by this
  // environment.
  env_ = info.Env();
  JsArgs args = ArgsOfCall(info);
  // A function coerces to NaN, hence 0. Argument 2 has no effect.
  const int32_t bufferType = args.Int(1);
  if (!args.ok()) return info.Env().Undefined();
  if (!EngineAlive()) {
    ADDON_LOG_ERROR("setLocalVideoRenderCallback instance_rtc_ is null!");
    return info.Env().Undefined();
  }
  std::shared_ptr<VideoFrameDelivery> delivery = Delivery();
  if (!delivery) return info.Env().Undefined();
  // Argument 1 serves twice: as a number for bufferType and, raw, as the render function. A
  // function therefore gives bufferType 0. The delivery starts only once, so a later call with
  // another function keeps the first one.
  if (!delivery->local_started() && !delivery->StartLocal(info.Env(), args.Raw(1))) {
    return info.Env().Undefined();
  }
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The instance may have gone since EngineAlive, so it is checked again under the lock. If a
  // local entry exists, whichever environment made it, the engine registration stays as it is and
  // the new bufferType is ignored.
  if (state.instance_rtc_ == nullptr || state.render_callback_map_.count(kLocalUser) != 0) {
    return info.Env().Undefined();
  }
  RenderEntry entry{std::make_unique<VideoRenderCallback>(delivery, &local_video_callback), env_};
  // The engine keeps working with this raw pointer. Moving the entry into the map moves only the
  // owning pointer, so the callback's address stays valid.
  state.instance_rtc_->setLocalVideoRenderCallback(kRenderPixelFormat, bufferType, entry.callback.get());
  state.render_callback_map_.emplace(kLocalUser, std::move(entry));
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::setRemoteVideoRenderCallback(const Napi::CallbackInfo& info) {
  env_ = info.Env();
  JsArgs args = ArgsOfCall(info);
  const int32_t bufferType = args.Int(1);
  const std::string userId = args.CText(2, "user_id");
  if (!args.ok()) return info.Env().Undefined();
  // Before the function is kept: it must not wait under a user the engine
  // never hears of.
  if (!TextsAccepted(args, "setRemoteVideoRenderCallback")) return info.Env().Undefined();
  if (env_data_ == nullptr || env_data_->closing()) return info.Env().Undefined();
  remote_render_functions_->Set(info.Env(), userId, args.Raw(3));
  if (!EngineAlive()) return info.Env().Undefined();
  std::shared_ptr<VideoFrameDelivery> delivery = Delivery();
  if (!delivery || !delivery->StartRemote(info.Env())) return info.Env().Undefined();
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.instance_rtc_ == nullptr || state.render_callback_map_.count(userId) != 0) {
    return info.Env().Undefined();
  }
  RenderEntry entry{std::make_unique<VideoRenderCallback>(delivery, &remote_video_callback), env_};
  state.instance_rtc_->setRemoteVideoRenderCallback(userId.c_str(), kRenderPixelFormat, bufferType,
                                                    entry.callback.get());
  state.render_callback_map_.emplace(userId, std::move(entry));
  return info.Env().Undefined();
}
