#include "LumoraRtcObjectWrap.h"

#include <cstdint>
#include <utility>

#include "AddonLog.h"
#include "CrashHandler.h"
#include "JsArgs.h"
#include "JsEventPath.h"
#include "LumoraRtcElelctronCallback.h"
#include "log_levels.h"
#include "qv/platform/crash_dump.h"

namespace {

constexpr char kPathSeparator = '/';
constexpr char kLogFileName[] = "electron_rtc.log";
constexpr char kDumpDirectoryName[] = "Dump";

// The object's address in the life-cycle lines: its low 32 bits, written as
// a signed number.
int32_t AddressText(const void* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}

JsArgs ArgsOf(const Napi::CallbackInfo& info) {
  napi_value values[JsArgs::kMaxArgs];
  const size_t count = info.Length() < JsArgs::kMaxArgs ? info.Length() : JsArgs::kMaxArgs;
  for (size_t i = 0; i < count; ++i) values[i] = info[i];
  return JsArgs(info.Env(), values, count);
}

}  // namespace

LumoraRtcObjectWrap::ProcessState& LumoraRtcObjectWrap::State() {
  static ProcessState* const state = new ProcessState();
  return *state;
}

Napi::Function LumoraRtcObjectWrap::Init(Napi::Env env, Napi::Object exports) {
  // The path exists from load on, so that events raised before the first
  // setCallback are kept.
  JsEventPath::Instance();
  return DefineClass(env, "LumoraRtcObjectWrap",
                     {
                         InstanceMethod<&LumoraRtcObjectWrap::destroy>("destroy"),
                         InstanceMethod<&LumoraRtcObjectWrap::setCallback>("setCallback"),
                         InstanceMethod<&LumoraRtcObjectWrap::removeCallback>("removeCallback"),
                         InstanceMethod<&LumoraRtcObjectWrap::startLocalAudio>("startLocalAudio"),
                         InstanceMethod<&LumoraRtcObjectWrap::stopLocalAudio>("stopLocalAudio"),
                         InstanceMethod<&LumoraRtcObjectWrap::muteLocalAudio>("muteLocalAudio"),
                         InstanceMethod<&LumoraRtcObjectWrap::muteRemoteAudio>("muteRemoteAudio"),
                         InstanceMethod<&LumoraRtcObjectWrap::muteAllRemoteAudio>("muteAllRemoteAudio"),
                         InstanceMethod<&LumoraRtcObjectWrap::enableAudioVolumeEvaluation>(
                             "enableAudioVolumeEvaluation"),
                         InstanceMethod<&LumoraRtcObjectWrap::getDevicesList>("getDevicesList"),
                         InstanceMethod<&LumoraRtcObjectWrap::getCurrentDevice>("getCurrentDevice"),
                         InstanceMethod<&LumoraRtcObjectWrap::setCurrentDevice>("setCurrentDevice"),
                         InstanceMethod<&LumoraRtcObjectWrap::startCameraDeviceTestView>(
                             "startCameraDeviceTestView"),
                         InstanceMethod<&LumoraRtcObjectWrap::stopCameraDeviceTest>("stopCameraDeviceTest"),
                         InstanceMethod<&LumoraRtcObjectWrap::startMicDeviceTest>("startMicDeviceTest"),
                         InstanceMethod<&LumoraRtcObjectWrap::stopMicDeviceTest>("stopMicDeviceTest"),
                         InstanceMethod<&LumoraRtcObjectWrap::startSpeakerDeviceTest>(
                             "startSpeakerDeviceTest"),
                         InstanceMethod<&LumoraRtcObjectWrap::stopSpeakerDeviceTest>("stopSpeakerDeviceTest"),
                         InstanceMethod<&LumoraRtcObjectWrap::startSpeedTest>("startSpeedTest"),
                         InstanceMethod<&LumoraRtcObjectWrap::stopSpeedTest>("stopSpeedTest"),
                         InstanceMethod<&LumoraRtcObjectWrap::getScreenCaptureSources>(
                             "getScreenCaptureSources"),
                         InstanceMethod<&LumoraRtcObjectWrap::selectScreenCaptureTarget>(
                             "selectScreenCaptureTarget"),
                         InstanceMethod<&LumoraRtcObjectWrap::startScreenCapture>("startScreenCapture"),
                         InstanceMethod<&LumoraRtcObjectWrap::stopScreenCapture>("stopScreenCapture"),
                         InstanceMethod<&LumoraRtcObjectWrap::addExcludedShareWindow>(
                             "addExcludedShareWindow"),
                         InstanceMethod<&LumoraRtcObjectWrap::removeExcludedShareWindow>(
                             "removeExcludedShareWindow"),
                         InstanceMethod<&LumoraRtcObjectWrap::removeAllExcludedShareWindows>(
                             "removeAllExcludedShareWindows"),
                         InstanceMethod<&LumoraRtcObjectWrap::setBeautyStyle>("setBeautyStyle"),
                         InstanceMethod<&LumoraRtcObjectWrap::setThinFaceLevel>("setThinFaceLevel"),
                         InstanceMethod<&LumoraRtcObjectWrap::setNarrowFaceLevel>("setNarrowFaceLevel"),
                         InstanceMethod<&LumoraRtcObjectWrap::setVShapedFaceLevel>("setVShapedFaceLevel"),
                         InstanceMethod<&LumoraRtcObjectWrap::setShortFaceLevel>("setShortFaceLevel"),
                         InstanceMethod<&LumoraRtcObjectWrap::setHairlineLevel>("setHairlineLevel"),
                         InstanceMethod<&LumoraRtcObjectWrap::setNoseWingLevel>("setNoseWingLevel"),
                         InstanceMethod<&LumoraRtcObjectWrap::setBigEyeLevel>("setBigEyeLevel"),
                         InstanceMethod<&LumoraRtcObjectWrap::setLipstickLevel>("setLipstickLevel"),
                         InstanceMethod<&LumoraRtcObjectWrap::setBlushLevel>("setBlushLevel"),
                         InstanceMethod<&LumoraRtcObjectWrap::setBackgroundOperation>(
                             "setBackgroundOperation"),
                         InstanceMethod<&LumoraRtcObjectWrap::setEnableBackgroundOps>(
                             "setEnableBackgroundOps"),
                         InstanceMethod<&LumoraRtcObjectWrap::checkMatrixSupport>("checkMatrixSupport"),
                         InstanceMethod<&LumoraRtcObjectWrap::setLogDirPath>("setLogDirPath"),
                         InstanceMethod<&LumoraRtcObjectWrap::setLogLevel>("setLogLevel"),
                         InstanceMethod<&LumoraRtcObjectWrap::setConsoleEnabled>("setConsoleEnabled"),
                     });
}

LumoraRtcObjectWrap::LumoraRtcObjectWrap(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<LumoraRtcObjectWrap>(info), env_(info.Env()) {
  ProcessState& state = State();
  state.instance_rtc_ = LumoraRTC::ILumoraRTCCloud::getLumoraRTCShareInstance();
  if (state.instance_rtc_ == nullptr) {
    ADDON_LOG_ERROR("LumoraRtcObjectWrap getLumoraRTCShareInstance returned null");
    return;
  }
  if (state.rtc_callback_) state.earlier_callbacks_.push_back(std::move(state.rtc_callback_));
  state.rtc_callback_ = std::make_unique<LumoraRtcElelctronCallback>(this);
  state.instance_rtc_->addCallback(state.rtc_callback_.get());
  ADDON_LOG_INFO("LumoraRtcObjectWrap this:{}", AddressText(this));
}

LumoraRtcObjectWrap::~LumoraRtcObjectWrap() {
  ADDON_LOG_INFO("~LumoraRtcObjectWrap this:{}", AddressText(this));
}

void LumoraRtcObjectWrap::AddJSCall(JSCallEvent& event) { JsEventPath::Instance().AddJSCall(event); }

Napi::Value LumoraRtcObjectWrap::destroy(const Napi::CallbackInfo& info) {
  ADDON_LOG_INFO("destroy begin");
  JsEventPath::Instance().StopJsEventDelivery();
  ProcessState& state = State();
  if (state.instance_rtc_ != nullptr) {
    state.instance_rtc_->removeCallback(nullptr);
    LumoraRTC::ILumoraRTCCloud::destroyLumoraRTCShareInstance();
    state.instance_rtc_ = nullptr;
  }
  // The engine no longer calls any callback object once its instance is gone.
  state.rtc_callback_.reset();
  state.earlier_callbacks_.clear();
  ADDON_LOG_INFO("destroy end");
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::setCallback(const Napi::CallbackInfo& info) {
  ADDON_LOG_DEBUG("setCallback begin");
  JsArgs args = ArgsOf(info);
  if (!args.IsFunction(1)) {
    ADDON_LOG_ERROR("param is invalid, not found callback function");
    return info.Env().Undefined();
  }
  JsEventPath::Instance().SetCallback(info.Env(), args.Raw(1));
  ADDON_LOG_DEBUG("setCallback end");
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::removeCallback(const Napi::CallbackInfo& info) {
  ADDON_LOG_DEBUG("removeCallback begin");
  JsEventPath::Instance().StopJsEventDelivery();
  ADDON_LOG_DEBUG("removeCallback end");
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::setLogDirPath(const Napi::CallbackInfo& info) {
  JsArgs args = ArgsOf(info);
  const std::string dir = args.Text(1);
  // Converted first: user code inside the conversion may have destroyed the engine.
  if (!args.ok()) return info.Env().Undefined();
  ProcessState& state = State();
  if (state.instance_rtc_ == nullptr || dir.empty()) return info.Env().Undefined();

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
  JsArgs args = ArgsOf(info);
  const std::string level = args.Text(1);
  if (!args.ok()) return info.Env().Undefined();
  if (State().instance_rtc_ == nullptr) return info.Env().Undefined();
  SetLoggerLevel(AddonLoggerName(), level);
  LumoraRTC::ILumoraRTCCloud::setLogLevel(
      static_cast<LumoraRTC::LumoraRTCLogLevel>(lumora_addon::EngineLogLevelFromText(level)));
  return info.Env().Undefined();
}

Napi::Value LumoraRtcObjectWrap::setConsoleEnabled(const Napi::CallbackInfo& info) {
  JsArgs args = ArgsOf(info);
  const bool on = args.Bool(1);
  if (!args.ok()) return info.Env().Undefined();
  if (State().instance_rtc_ == nullptr) return info.Env().Undefined();
  SetLoggerConsole(AddonLoggerName(), on);
  LumoraRTC::ILumoraRTCCloud::setConsoleEnabled(on);
  return info.Env().Undefined();
}
