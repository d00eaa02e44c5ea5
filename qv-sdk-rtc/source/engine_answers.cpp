/*
 * Holds the configured results of engine calls, each readable and replaceable from different
 * threads under one mutex. RestoreLocked defines the defaults, and both the constructor and
 * Restore go through it. Set picks the storage by operation name and checks the value's kind
 * before it changes anything, so a refused value leaves the old answer in place.
 */
#include "engine_answers.h"

#include <utility>

namespace qv_engine_control {
namespace {

const char* const kIntOperations[] = {
    "startCameraDeviceTest",  "stopCameraDeviceTest",        "startMicDeviceTest",
    "stopMicDeviceTest",      "startSpeakerDeviceTest",      "stopSpeakerDeviceTest",
    "selectCurrentDevice",    "setCurrentDevice",            "setLocalVideoRenderCallback",
    "setRemoteVideoRenderCallback",
};

}  // namespace

// Needs no lock, since no other thread can know the object yet.
EngineAnswers::EngineAnswers() { RestoreLocked(); }

void EngineAnswers::Restore() {
  std::lock_guard<std::mutex> lock(mu_);
  RestoreLocked();
}

void EngineAnswers::RestoreLocked() {
  ints_.clear();
  // These keys also decide which integer operations Set accepts, so a new one has to be listed in
  // kIntOperations.
  for (const char* op : kIntOperations) ints_[op] = 0;
  matrix_support_ = true;
  sdk_version_ = std::string(kDefaultSdkVersion);
  devices_.clear();
  current_.clear();
  sources_ = std::make_shared<const std::vector<SourceEntry>>();
}

int EngineAnswers::Set(const std::string& operation, const Value& value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (operation == "getSDKVersion") {
    if (value.kind == Value::Kind::Null) {
      sdk_version_.reset();
    } else if (value.kind == Value::Kind::Text) {
      sdk_version_ = value.text;
    } else {
      return kErrBadArgument;
    }
    return kOk;
  }
  if (operation == "checkMatrixSupport") {
    if (value.kind != Value::Kind::Bool) return kErrBadArgument;
    matrix_support_ = value.boolean;
    return kOk;
  }
  auto it = ints_.find(operation);
  if (it == ints_.end()) return kErrUnknownCallback;
  switch (value.kind) {
    case Value::Kind::Int:
      it->second = static_cast<int32_t>(value.integer);
      return kOk;
    case Value::Kind::UInt:
      // Narrowed to 32 bits: 4294967295 is stored as -1.
      it->second = static_cast<int32_t>(value.unsigned_integer);
      return kOk;
    default:
      return kErrBadArgument;
  }
}

int32_t EngineAnswers::IntAnswer(const std::string& operation) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ints_.find(operation);
  // A name that is not listed answers 0 and is not added to the map.
  return it == ints_.end() ? 0 : it->second;
}

bool EngineAnswers::MatrixSupport() const {
  std::lock_guard<std::mutex> lock(mu_);
  return matrix_support_;
}

const char* EngineAnswers::SdkVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Points into sdk_version_, so Restore ends its validity just as Set does.
  return sdk_version_ ? sdk_version_->c_str() : nullptr;
}

void EngineAnswers::SetDevices(int32_t type, std::optional<std::vector<DeviceEntry>> devices) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_[type] = std::move(devices);
}

std::optional<std::vector<DeviceEntry>> EngineAnswers::Devices(int32_t type) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(type);
  // A type that was never set gives an empty list, whereas one set to nullopt gives nullopt;
  // callers can tell the two apart.
  if (it == devices_.end()) return std::vector<DeviceEntry>();
  return it->second;
}

void EngineAnswers::SetCurrent(int32_t type, std::optional<DeviceEntry> device) {
  std::lock_guard<std::mutex> lock(mu_);
  if (device) {
    current_[type] = std::move(*device);
  } else {
    current_.erase(type);
  }
}

std::optional<DeviceEntry> EngineAnswers::Current(int32_t type) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = current_.find(type);
  if (it == current_.end()) return std::nullopt;
  return it->second;
}

void EngineAnswers::SetSources(std::optional<std::vector<SourceEntry>> sources) {
  std::lock_guard<std::mutex> lock(mu_);
  // No value becomes a null pointer, which differs from the empty list that RestoreLocked
  // installs.
  sources_ = sources ? std::make_shared<const std::vector<SourceEntry>>(std::move(*sources)) : nullptr;
}

std::shared_ptr<const std::vector<SourceEntry>> EngineAnswers::Sources() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A reader shares ownership, so its list survives a later SetSources.
  return sources_;
}

}  // namespace qv_engine_control
