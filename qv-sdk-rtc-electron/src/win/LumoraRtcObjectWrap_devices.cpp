// Device lists and choices, and the camera, microphone and speaker tests,
// through the engine's device manager (fetched anew for every call).
//
// The lists and descriptions are read and released while the process-wide
// lock is held, so no other environment's destroy can end the engine
// instance under them. A missing device manager gives the same result as a
// missing engine instance.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "AddonLog.h"
#include "LumoraRtcObjectWrap.h"
#include "NapiArgs.h"
#include "device_json.h"
#include "qv/platform/module.h"

namespace {

using Engine = LumoraRTC::ILumoraRTCCloud;

// The microphone test's report interval in milliseconds, whatever the caller gives.
constexpr uint32_t kMicTestInterval = 200;
// The engine library, whose directory holds the speaker test file.
constexpr char kEngineLibraryName[] = "libqv-sdk-rtc.so";
constexpr char kSpeakerTestFile[] = "/testspeak.wav";
constexpr char kPathSeparator = '/';

bool IsDeviceType(int32_t type) {
  return type == LumoraRTC::LumoraDeviceTypeCamera || type == LumoraRTC::LumoraDeviceTypeMic ||
         type == LumoraRTC::LumoraDeviceTypeSpeaker;
}

// "/testspeak.wav" in the directory of the module at path.
std::string SpeakerTestFileBeside(std::string path) {
  const size_t slash = path.rfind(kPathSeparator);
  if (slash != std::string::npos) path.resize(slash);
  return path + kSpeakerTestFile;
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The file beside the engine library; beside the host executable when only
// that one exists (an application may ship it next to its program); the
// engine library's directory when neither does, and the host executable's
// when the library is not loaded under its name.
std::string SpeakerTestFilePath() {
  const std::string library = qv::platform::LoadedModulePath(kEngineLibraryName);
  const std::string beside_program = SpeakerTestFileBeside(qv::platform::ExecutablePath());
  if (library.empty()) return beside_program;
  const std::string beside_library = SpeakerTestFileBeside(library);
  if (!IsFile(beside_library) && IsFile(beside_program)) return beside_program;
  return beside_library;
}

}  // namespace

Napi::Value LumoraRtcObjectWrap::getDevicesList(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const int32_t type = args.Int(1);
  if (!args.ok()) return env.Undefined();
  std::optional<std::string> text;
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("getDevicesList !");
    if (!IsDeviceType(type)) return;
    LumoraRTC::ILumoraDeviceManager* manager = rtc->getDeviceManager();
    if (manager == nullptr) return;
    LumoraRTC::ILumoraDeviceCollection* list = manager->getDevicesList(type);
    if (list == nullptr) return;
    text = lumora_addon::DeviceListJson(list);
  });
  if (!text) return env.Undefined();
  return Napi::String::New(env, *text);
}

Napi::Value LumoraRtcObjectWrap::getCurrentDevice(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const int32_t type = args.Int(1);
  if (!args.ok()) return env.Undefined();
  std::optional<std::string> text;
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("getCurrentDevice !");
    if (!IsDeviceType(type)) return;
    LumoraRTC::ILumoraDeviceManager* manager = rtc->getDeviceManager();
    if (manager == nullptr) return;
    LumoraRTC::ILumoraDeviceInfo* device = manager->getCurrentDevice(type);
    if (device == nullptr) return;
    text = lumora_addon::DeviceInfoJson(device);
  });
  if (!text) return env.Undefined();
  return Napi::String::New(env, *text);
}

Napi::Value LumoraRtcObjectWrap::setCurrentDevice(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const int32_t type = args.Int(1);
  const std::string device_id = args.CText(2, "device_id");
  if (!args.ok()) return env.Undefined();
  WithEngine([&](Engine* rtc) {
    if (!TextsAccepted(args, "setCurrentDevice")) return;
    ADDON_LOG_INFO("setCurrentDevice device_id:{}", device_id);
    if (LumoraRTC::ILumoraDeviceManager* manager = rtc->getDeviceManager()) {
      manager->setCurrentDevice(type, device_id.c_str());
    }
    if (LumoraRTC::ILumoraDeviceManager* manager = rtc->getDeviceManager()) {
      manager->selectCurrentDevice(type, device_id.c_str());
    }
  });
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::startCameraDeviceTestView(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return Napi::Number::New(env, 0);
  JsArgs args = ArgsOfCall(info);
  const int32_t view = args.Int(1);
  int32_t result = 0;
  if (args.ok()) {
    WithEngine([&](Engine* rtc) {
      ADDON_LOG_INFO("startCameraDeviceTestView view:{}", view);
      if (auto* manager = rtc->getDeviceManager()) result = manager->startCameraDeviceTest(view);
    });
  }
  return Napi::Number::New(env, result);
}

Napi::Value LumoraRtcObjectWrap::stopCameraDeviceTest(const Napi::CallbackInfo& info) {
  int32_t result = 0;
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("stopCameraDeviceTest ");
    if (auto* manager = rtc->getDeviceManager()) result = manager->stopCameraDeviceTest();
  });
  return Napi::Number::New(info.Env(), result);
}

Napi::Value LumoraRtcObjectWrap::startMicDeviceTest(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return Napi::Number::New(env, 0);
  JsArgs args = ArgsOfCall(info);
  // Argument 1 (the caller's interval) is not read: the test always reports every 200 ms.
  const bool play_back = args.Bool(2);
  int32_t result = 0;
  if (args.ok()) {
    WithEngine([&](Engine* rtc) {
      ADDON_LOG_INFO("startMicDeviceTest play_back:{}", play_back);
      if (auto* manager = rtc->getDeviceManager()) {
        result = manager->startMicDeviceTest(kMicTestInterval, play_back);
      }
    });
  }
  return Napi::Number::New(env, result);
}

Napi::Value LumoraRtcObjectWrap::stopMicDeviceTest(const Napi::CallbackInfo& info) {
  int32_t result = 0;
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("stopMicDeviceTest ");
    if (auto* manager = rtc->getDeviceManager()) result = manager->stopMicDeviceTest();
  });
  return Napi::Number::New(info.Env(), result);
}

Napi::Value LumoraRtcObjectWrap::startSpeakerDeviceTest(const Napi::CallbackInfo& info) {
  int32_t result = 0;
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("startSpeakerDeviceTest ");
    const std::string path = SpeakerTestFilePath();
    if (auto* manager = rtc->getDeviceManager()) {
      result = manager->startSpeakerDeviceTest(path.c_str());
    }
  });
  return Napi::Number::New(info.Env(), result);
}

Napi::Value LumoraRtcObjectWrap::stopSpeakerDeviceTest(const Napi::CallbackInfo& info) {
  int32_t result = 0;
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("stopSpeakerDeviceTest ");
    if (auto* manager = rtc->getDeviceManager()) result = manager->stopSpeakerDeviceTest();
  });
  return Napi::Number::New(info.Env(), result);
}
