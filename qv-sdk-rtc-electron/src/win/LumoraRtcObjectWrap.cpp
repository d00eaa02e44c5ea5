#include "LumoraRtcObjectWrap.h"

#include <cstdint>
#include <exception>
#include <new>
#include <utility>

#include "AddonEnv.h"
#include "AddonLog.h"
#include "CrashHandler.h"
#include "JsArgs.h"
#include "JsEventPath.h"
#include "LumoraRtcElelctronCallback.h"
#include "NapiArgs.h"
#include "VideoFrameDelivery.h"
#include "VideoRenderCallback.h"
#include "log_levels.h"
#include "qv/platform/crash_dump.h"

namespace {

constexpr char kPathSeparator = '/';
constexpr char kLogFileName[] = "electron_rtc.log";
constexpr char kDumpDirectoryName[] = "Dump";

// The object's address in the life-cycle lines: its low 32 bits, written as
// a signed number.
int32_t AddressText(const void* p) {
  // An address of 0x1F0000010 keeps 0xF0000010 and is logged as -268435440, so a negative number
  // is normal here. Two objects whose addresses differ only in the high bits would print alike.
  return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}

constexpr char kOutOfMemoryText[] = "LumoraRtcObjectWrap: out of memory";

// Throws a JavaScript Error unless one is already pending.
void ThrowUnlessPending(napi_env env, const char* message) {
  // Nothing is thrown when the query itself fails, and an earlier exception is never replaced, so
  // JavaScript sees the first cause.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && !pending) {
    napi_throw_error(env, nullptr, message);
  }
}

}  // namespace

LumoraRtcObjectWrap::ProcessState& LumoraRtcObjectWrap::State() {
  // Initialisation of a local static is thread-safe, so two JavaScript threads arriving first
  // together still share one state and one mutex.
  static ProcessState* const state = new ProcessState();
  return *state;
}

void LumoraRtcObjectWrap::HandlerFailed(napi_env env, HandlerFailure failure, const char* what) {
  // Runs inside the catch blocks of Method, so a throw from logging must be swallowed or it would
  // leave the handler. The text of the exception goes to the log only; JavaScript gets the general
  // message.
  if (failure == HandlerFailure::kException && what != nullptr) {
    try {
      ADDON_LOG_ERROR("method failed:{}", what);
    } catch (...) {
    }
  }
  ThrowUnlessPending(env, failure == HandlerFailure::kOutOfMemory ? kOutOfMemoryText : "internal error");
}

Napi::Function LumoraRtcObjectWrap::Init(Napi::Env env, Napi::Object exports) {
  // The path exists from load on, so that events raised before the first
  // setCallback are kept.
  JsEventPath::Instance();
  // No reference is kept: the class lives as long as JavaScript refers to it
  // (every object does, through its prototype), and nothing native makes
  // objects of it.
  return DefineClass(env, "LumoraRtcObjectWrap", MethodTable());
}

LumoraRtcObjectWrap::LumoraRtcObjectWrap(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<LumoraRtcObjectWrap>(info),
      env_(info.Env()),
      env_data_(AddonEnv::Of(info.Env())),
      remote_render_functions_(std::make_shared<RemoteRenderFunctions>()) {
  try {
    if (env_data_ != nullptr) env_data_->AddObject(this);
    ProcessState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Also brings an instance back for an object constructed after destroy had left the pointer
    // null.
    state.instance_rtc_ = LumoraRTC::ILumoraRTCCloud::getLumoraRTCShareInstance();
    if (state.instance_rtc_ == nullptr) {
      ADDON_LOG_ERROR("LumoraRtcObjectWrap getLumoraRTCShareInstance returned null");
      return;
    }
    // Room is made before the engine learns of the object: with 2 entries, space for 3. The
    // push_back below then cannot fail to allocate, which would free a callback the engine still
    // points to.
    state.callbacks_.reserve(state.callbacks_.size() + 1);
    RegisteredCallback entry{std::make_unique<LumoraRtcElelctronCallback>(this), env_};
    state.instance_rtc_->addCallback(entry.callback.get());
    state.callbacks_.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    ThrowUnlessPending(info.Env(), kOutOfMemoryText);
    return;
  }
  ADDON_LOG_INFO("LumoraRtcObjectWrap this:{}", AddressText(this));
}

LumoraRtcObjectWrap::~LumoraRtcObjectWrap() {
  // env_data_ is null once OnEnvTeardown has run, so the environment's list is not touched after
  // its clean-up.
  if (env_data_ != nullptr) env_data_->RemoveObject(this);
  ADDON_LOG_INFO("~LumoraRtcObjectWrap this:{}", AddressText(this));
  // The engine may keep this object's render callbacks: they find a stopped
  // delivery from here on. Both are no-ops after OnEnvTeardown.
  StopVideoDelivery();
  remote_render_functions_->Clear();
}

void LumoraRtcObjectWrap::OnEnvTeardown() {
  StopVideoDelivery();
  remote_render_functions_->Clear();
  env_data_ = nullptr;
}

void LumoraRtcObjectWrap::ReleaseEnvCallbacks(napi_env env) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto& callbacks = state.callbacks_;
  for (auto it = callbacks.begin(); it != callbacks.end();) {
    // With entries of environments A, B, A, releasing A leaves only B registered, and B keeps
    // receiving events.
    if (it->env != env) {
      ++it;
      continue;
    }
    // The engine calls it no more once removeCallback has returned; it is
    // still kept until the instance is gone.
    if (state.instance_rtc_ != nullptr) state.instance_rtc_->removeCallback(it->callback.get());
    // Ownership moves out before the erase; erasing the entry first would delete the callback
    // object at once.
    state.retired_callbacks_.push_back(std::move(it->callback));
    it = callbacks.erase(it);
  }
}

void LumoraRtcObjectWrap::AddJSCall(JSCallEvent& event) { JsEventPath::Instance().AddJSCall(event); }

Napi::Value LumoraRtcObjectWrap::destroy(const Napi::CallbackInfo& info) {
  ADDON_LOG_INFO("destroy begin");
  JsEventPath::Instance().StopJsEventDelivery();
  // Stops taking frames in and closes the frame functions, which also wakes
  // a delivery thread blocked on a full queue; it is joined below.
  std::shared_ptr<VideoFrameDelivery> delivery = std::move(video_delivery_);
  if (delivery) delivery->Stop();
  ProcessState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.instance_rtc_ != nullptr) {
      state.instance_rtc_->removeCallback(nullptr);
      // Ends the engine for every object in every environment of the process, not only for this
      // one; their WithEngine calls return false from here on.
      LumoraRTC::ILumoraRTCCloud::destroyLumoraRTCShareInstance();
      state.instance_rtc_ = nullptr;
    }
    // The engine no longer calls any callback object once its instance is gone.
    state.callbacks_.clear();
    state.retired_callbacks_.clear();
    DeleteRenderCallbacksLocked(state);
  }
  // Joined after the mutex is released, so the wait does not hold up handlers on other JavaScript
  // threads.
  if (delivery) delivery->Join();
  ADDON_LOG_INFO("destroy end");
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::setCallback(const Napi::CallbackInfo& info) {
  ADDON_LOG_DEBUG("setCallback begin");
  JsArgs args = ArgsOfCall(info);
  if (!args.IsFunction(1)) {
    ADDON_LOG_ERROR("param is invalid, not found callback function");
    return info.Env().Undefined();
  }
  if (JsEventPath::Instance().SetCallback(info.Env(), args.Raw(1))) ADDON_LOG_DEBUG("setCallback end");
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::removeCallback(const Napi::CallbackInfo& info) {
  ADDON_LOG_DEBUG("removeCallback begin");
  // Stops only the delivery to JavaScript; the engine and its registered callback objects stay as
  // they are.
  JsEventPath::Instance().StopJsEventDelivery();
  ADDON_LOG_DEBUG("removeCallback end");
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::setLogDirPath(const Napi::CallbackInfo& info) {
  JsArgs args = ArgsOfCall(info);
  const std::string dir = args.CText(1, "path");
  // Converted first: user code inside the conversion may have destroyed the engine.
  if (!args.ok()) return info.Env().Undefined();
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.instance_rtc_ == nullptr || dir.empty()) return info.Env().Undefined();
  if (!TextsAccepted(args, "setLogDirPath")) return info.Env().Undefined();

  const std::string log_file = dir + kPathSeparator + kLogFileName;
  SetLoggerFile(AddonLoggerName(), log_file);
  LumoraRTC::ILumoraRTCCloud::setLogDirPath(dir.c_str());

  std::string dump_dir = dir + kPathSeparator + kDumpDirectoryName;
  qv::platform::EnsureDirectory(dump_dir);
  dump_dir += kPathSeparator;
  state.dump_directory_ = dump_dir;
  if (!EnableCrashDumps(state.dump_directory_)) {
    ADDON_LOG_ERROR("setLogDirPath: crash dumps not available in {}", state.dump_directory_);
  }
  ADDON_LOG_INFO("setLogDirPath: {}", log_file);
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::setLogLevel(const Napi::CallbackInfo& info) {
  JsArgs args = ArgsOfCall(info);
  const std::string level = args.Text(1);
  if (!args.ok()) return info.Env().Undefined();
  std::lock_guard<std::mutex> lock(State().mutex);
  if (State().instance_rtc_ == nullptr) return info.Env().Undefined();
  SetLoggerLevel(AddonLoggerName(), level);
  LumoraRTC::ILumoraRTCCloud::setLogLevel(
      static_cast<LumoraRTC::LumoraRTCLogLevel>(lumora_addon::EngineLogLevelFromText(level)));
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::setConsoleEnabled(const Napi::CallbackInfo& info) {
  JsArgs args = ArgsOfCall(info);
  const bool on = args.Bool(1);
  if (!args.ok()) return info.Env().Undefined();
  std::lock_guard<std::mutex> lock(State().mutex);
  if (State().instance_rtc_ == nullptr) return info.Env().Undefined();
  SetLoggerConsole(AddonLoggerName(), on);
  LumoraRTC::ILumoraRTCCloud::setConsoleEnabled(on);
  return info.Env().Undefined();
}
