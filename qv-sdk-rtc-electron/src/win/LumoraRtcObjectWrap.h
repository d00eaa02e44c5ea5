// The JavaScript class LumoraRtcObjectWrap: drives the engine, delivers its
// events to JavaScript and sets up the add-on's logs and crash dumps.
//
// The engine instance, the callback object and the event path exist once per
// process; every handler runs on the JavaScript thread.
#pragma once

#include <napi.h>

#include <memory>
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
  Napi::Value setLogDirPath(const Napi::CallbackInfo& info);
  Napi::Value setLogLevel(const Napi::CallbackInfo& info);
  Napi::Value setConsoleEnabled(const Napi::CallbackInfo& info);

  napi_env env_;
};
