// The engine's static members.
#include "ILumoraRTCCloud.h"
#include "engine_state.h"

namespace LumoraRTC {

using qv_engine_control::EngineState;
using qv_engine_control::Value;

namespace {

// The recorder's first argument for the calls in this file, which are made on the class and not on
// an instance.
constexpr uint64_t kStaticCall = 0;

void RecordStatic(const char* name, std::vector<Value> args) {
  EngineState::Get().recorder().Record(kStaticCall, name, std::move(args));
}

}  // namespace

ILumoraRTCCloud* ILumoraRTCCloud::getLumoraRTCShareInstance() {
  // Recorded before the instance is asked for, so the entry exists whatever Instance does.
  RecordStatic("getLumoraRTCShareInstance", {});
  return EngineState::Get().Instance();
}

void ILumoraRTCCloud::destroyLumoraRTCShareInstance() {
  RecordStatic("destroyLumoraRTCShareInstance", {});
  EngineState::Get().DestroyInstance();
}

const char* ILumoraRTCCloud::getSDKVersion() {
  RecordStatic("getSDKVersion", {});
  // The pointer refers to text held by the answers object, and is null when a test has set the
  // version to Null.
  return EngineState::Get().answers().SdkVersion();
}

void ILumoraRTCCloud::setLogLevel(LumoraRTCLogLevel level) {
  // Recording is the whole effect; no log setting changes here.
  RecordStatic("setLogLevel", {Value::Int(level)});
}

void ILumoraRTCCloud::setLogDirPath(const char* path) {
  RecordStatic("setLogDirPath", {Value::Text(path)});
}

void ILumoraRTCCloud::setConsoleEnabled(bool enabled) {
  RecordStatic("setConsoleEnabled", {Value::Bool(enabled)});
}

}  // namespace LumoraRTC
