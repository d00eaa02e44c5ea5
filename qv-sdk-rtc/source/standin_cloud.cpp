#include "standin_cloud.h"

#include <memory>
#include <utility>

#include "engine_state.h"
#include "record_values.h"

namespace qv_engine_control {
namespace {

using LumoraRTC::ILumoraDeviceCollection;
using LumoraRTC::ILumoraDeviceInfo;
using LumoraRTC::ILumoraScreenCaptureSourceList;

// Keeps a missing text (null) apart from an empty one. The pointer leads into the stored string,
// so it is valid as long as that entry lives unchanged.
const char* TextOrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// A device list with its own copy of the configured entries, so later changes to the answers do
// not reach it. Its getCount follows a CountPlan and may disagree with the entries it really
// holds.
class DeviceCollection : public ILumoraDeviceCollection, public HandedOut {
 public:
  DeviceCollection(EngineState& state, uint64_t generation, std::vector<DeviceEntry> devices)
      : state_(state),
        generation_(generation),
        devices_(std::move(devices)),
        counts_(state.list_plans().PlanFor(ListKind::DeviceCollection,
                                           static_cast<uint32_t>(devices_.size()))) {}

  // Uses up one planned answer per call, so calling it twice can give two different numbers. With
  // two devices and a plan of {5}, it returns 5 while indexes 2 to 4 yield null.
  uint32_t getCount() override {
    Rec("getCount", {});
    return counts_.Next();
  }
  const char* getDeviceName(uint32_t index) override {
    Rec("getDeviceName", {Value::UInt(index)});
    // Checked against the real entries and not against the planned count, since a caller may loop
    // up to a count that is too high.
    return index < devices_.size() ? TextOrNull(devices_[index].name) : nullptr;
  }
  const char* getDeviceId(uint32_t index) override {
    Rec("getDeviceId", {Value::UInt(index)});
    return index < devices_.size() ? TextOrNull(devices_[index].id) : nullptr;
  }
  // Frees nothing. A second release is recorded like the first, and texts returned earlier stay
  // readable until the list is dropped.
  void release() override {
    Rec("release", {});
    released_ = true;
  }

 private:
  // The interface name in front keeps these records apart from ILumoraDeviceInfo calls, which
  // share method names such as getDeviceName.
  void Rec(const char* op, std::vector<Value> args) {
    state_.recorder().Record(generation_, std::string("ILumoraDeviceCollection::") + op,
                             std::move(args));
  }

  EngineState& state_;
  uint64_t generation_;
  // Must stay declared before counts_: the constructor takes the size from this member after the
  // entries have been moved into it, and members are initialised in declaration order.
  std::vector<DeviceEntry> devices_;
  CountPlan counts_;
};

// A single device, kept and released in the same way as a collection. It holds its own copy of the
// entry, so the returned texts do not depend on the current answers.
class DeviceInfo : public ILumoraDeviceInfo, public HandedOut {
 public:
  DeviceInfo(EngineState& state, uint64_t generation, DeviceEntry device)
      : state_(state), generation_(generation), device_(std::move(device)) {}

  const char* getDeviceName() override {
    Rec("getDeviceName");
    return TextOrNull(device_.name);
  }
  const char* getDeviceId() override {
    Rec("getDeviceId");
    return TextOrNull(device_.id);
  }
  // Sets the flag that EngineState::Outstanding() checks; the object itself stays allocated.
  void release() override {
    Rec("release");
    released_ = true;
  }

 private:
  void Rec(const char* op) {
    state_.recorder().Record(generation_, std::string("ILumoraDeviceInfo::") + op, {});
  }

  EngineState& state_;
  uint64_t generation_;
  DeviceEntry device_;
};

// A list of capture sources. The records in infos_ hold bare pointers to names and pixels inside
// *sources_, and the shared pointer keeps that data alive.
class SourceList : public ILumoraScreenCaptureSourceList, public HandedOut {
 public:
  // Needs a non-null pointer, which getScreenCaptureSources checks first. The body has to use the
  // member sources_, because the parameter is empty after the move.
  SourceList(EngineState& state, uint64_t generation,
             std::shared_ptr<const std::vector<SourceEntry>> sources)
      : state_(state), generation_(generation), sources_(std::move(sources)) {
    // *sources_ never changes, so the records may point into it.
    for (const auto& entry : *sources_) {
      LumoraRTC::ScreenCaptureSourceInfo info;
      info.type = entry.type;
      info.id = entry.id;
      // Points at the text and does not copy it. A record returned by getSourceInfo carries the
      // same pointer, so the caller must not use it after the list's data is gone.
      info.name = TextOrNull(entry.name);
      info.thumbnail = ImageOf(entry.thumbnail);
      info.icon = ImageOf(entry.icon);
      infos_.push_back(info);
    }
    // Asked for here and not in the initialiser list, because the number of infos is known once
    // the loop has run.
    counts_ = state.list_plans().PlanFor(ListKind::CaptureSources,
                                         static_cast<uint32_t>(infos_.size()));
  }

  uint32_t getCount() override {
    Rec("getCount", {});
    return counts_.Next();
  }
  LumoraRTC::ScreenCaptureSourceInfo getSourceInfo(uint32_t index) override {
    Rec("getSourceInfo", {Value::UInt(index)});
    // An index past the end gives a default-constructed record, since a value return has no null
    // to offer.
    return index < infos_.size() ? infos_[index] : LumoraRTC::ScreenCaptureSourceInfo();
  }
  void release() override {
    Rec("release", {});
    released_ = true;
  }

 private:
  // Builds the image description from the configured entry. The pixels stay where they are, in the
  // entry.
  static LumoraRTC::LumoraImageBuffer ImageOf(const ImageEntry& image) {
    LumoraRTC::LumoraImageBuffer out;
    // An entry without bytes gets null as well, because data() of an empty vector need not be
    // null.
    out.buffer = image.null_buffer || image.bytes.empty() ? nullptr : image.bytes.data();
    // A configured length wins over the real size: 16 bytes with a configured length of 64 are
    // reported as 64. With null_buffer set and no length configured, the byte count is still
    // reported next to the null pointer.
    out.length = image.length ? *image.length : static_cast<int32_t>(image.bytes.size());
    out.width = image.width;
    out.height = image.height;
    return out;
  }

  void Rec(const char* op, std::vector<Value> args) {
    state_.recorder().Record(generation_, std::string("ILumoraScreenCaptureSourceList::") + op,
                             std::move(args));
  }

  EngineState& state_;
  uint64_t generation_;
  // Dropping this member would leave the pointers in infos_ dangling.
  std::shared_ptr<const std::vector<SourceEntry>> sources_;
  std::vector<LumoraRTC::ScreenCaptureSourceInfo> infos_;
  CountPlan counts_;
};

}  // namespace

// ---- device manager ----

void StandInDeviceManager::Rec(const char* name, std::vector<Value> args) {
  // Records appear as, for example, "ILumoraDeviceManager::getDevicesList", while StandInCloud
  // records its own methods by their bare names.
  state_.recorder().Record(generation_, std::string("ILumoraDeviceManager::") + name,
                           std::move(args));
}

// Looks the answer up by the bare method name, without the prefix used in the record.
int32_t StandInDeviceManager::Answer(const char* name) { return state_.answers().IntAnswer(name); }

// Recorded before the answer is looked up, so a request that yields null shows up too.
LumoraRTC::ILumoraDeviceCollection* StandInDeviceManager::getDevicesList(int32_t type) {
  Rec("getDevicesList", {Value::Int(type)});
  auto devices = state_.answers().Devices(type);
  // No configured answer gives null, whereas a configured but empty list gives a real collection
  // without entries.
  if (!devices) return nullptr;
  // EngineState becomes the owner. The raw pointer remains valid until DropLists(), which
  // DestroyInstance() also calls.
  return state_.Keep(std::make_unique<DeviceCollection>(state_, generation_, std::move(*devices)));
}

// Records the choice but does not apply it here: getCurrentDevice keeps returning what the answers
// hold. The same record-then-answer pattern serves the device tests below, and the string given to
// Answer has to match the method name.
int32_t StandInDeviceManager::selectCurrentDevice(int32_t type, const char* deviceId) {
  Rec("selectCurrentDevice", {Value::Int(type), Value::Text(deviceId)});
  return Answer("selectCurrentDevice");
}

// Builds a fresh object for every successful call, so two calls give two objects and each counts
// as outstanding until it is released.
LumoraRTC::ILumoraDeviceInfo* StandInDeviceManager::getCurrentDevice(int32_t type) {
  Rec("getCurrentDevice", {Value::Int(type)});
  auto device = state_.answers().Current(type);
  if (!device) return nullptr;
  return state_.Keep(std::make_unique<DeviceInfo>(state_, generation_, std::move(*device)));
}

int32_t StandInDeviceManager::startCameraDeviceTest(LumoraRTC::LumoraViewHandle view) {
  Rec("startCameraDeviceTest", {Value::Int(view)});
  return Answer("startCameraDeviceTest");
}

int32_t StandInDeviceManager::stopCameraDeviceTest() {
  Rec("stopCameraDeviceTest", {});
  return Answer("stopCameraDeviceTest");
}

// Starts no timer and plays no sound; the interval and the flag are just recorded. Stopping a test
// that was not started is answered like any other stop.
int32_t StandInDeviceManager::startMicDeviceTest(uint32_t interval, bool playback) {
  Rec("startMicDeviceTest", {Value::UInt(interval), Value::Bool(playback)});
  return Answer("startMicDeviceTest");
}

int32_t StandInDeviceManager::stopMicDeviceTest() {
  Rec("stopMicDeviceTest", {});
  return Answer("stopMicDeviceTest");
}

int32_t StandInDeviceManager::startSpeakerDeviceTest(const char* filePath) {
  Rec("startSpeakerDeviceTest", {Value::Text(filePath)});
  return Answer("startSpeakerDeviceTest");
}

int32_t StandInDeviceManager::stopSpeakerDeviceTest() {
  Rec("stopSpeakerDeviceTest", {});
  return Answer("stopSpeakerDeviceTest");
}

// Has its own name in both the records and the answers, so it can be given a different result from
// selectCurrentDevice.
int32_t StandInDeviceManager::setCurrentDevice(int32_t type, const char* deviceId) {
  Rec("setCurrentDevice", {Value::Int(type), Value::Text(deviceId)});
  return Answer("setCurrentDevice");
}

// ---- engine instance ----

void StandInCloud::Rec(const char* name, std::vector<Value> args) {
  // Stamps the call with this instance's generation, so calls before and after a destroy and
  // re-create can be told apart.
  state_.recorder().Record(generation_, name, std::move(args));
}

// Recorded first, so the record is in place before the registry can use the callback. Only the
// address is recorded.
void StandInCloud::addCallback(LumoraRTC::ILumoraRTCCloudCallback* callback) {
  Rec("addCallback", {Value::Pointer(callback)});
  state_.registry().Add(callback);
}

// The record is written before the registry is asked, so a removal shows up even if the callback
// was not registered.
void StandInCloud::removeCallback(LumoraRTC::ILumoraRTCCloudCallback* callback) {
  Rec("removeCallback", {Value::Pointer(callback)});
  state_.registry().Remove(callback);
}

void StandInCloud::setENV(const char* env) { Rec("setENV", {Value::Text(env)}); }

// Joins nothing and reports nothing back: no callback is sent from here, and no room state is kept
// that exitRoom or switchRole could check. Null params are recorded as a null value.
void StandInCloud::enterRoom(const LumoraRTC::EnterRoomParams* params, int32_t scene) {
  Rec("enterRoom", {RecordOf(params), Value::Int(scene)});
}

void StandInCloud::exitRoom() { Rec("exitRoom", {}); }

void StandInCloud::switchRole(int32_t role) { Rec("switchRole", {Value::Int(role)}); }

void StandInCloud::setDefaultStreamRecvMode(bool autoRecvAudio, bool autoRecvVideo) {
  Rec("setDefaultStreamRecvMode", {Value::Bool(autoRecvAudio), Value::Bool(autoRecvVideo)});
}

// View handles are recorded as plain integers, here and in the other view methods; nothing is
// drawn into them.
void StandInCloud::startLocalPreview(LumoraRTC::LumoraViewHandle view) {
  Rec("startLocalPreview", {Value::Int(view)});
}

void StandInCloud::updateLocalView(LumoraRTC::LumoraViewHandle view) {
  Rec("updateLocalView", {Value::Int(view)});
}

void StandInCloud::stopLocalPreview() { Rec("stopLocalPreview", {}); }

void StandInCloud::muteLocalVideo(bool mute) { Rec("muteLocalVideo", {Value::Bool(mute)}); }

// Start, update and stop are independent records. Updating or stopping a view that was not started
// is not rejected.
void StandInCloud::startRemoteView(const char* userId, int32_t streamType,
                                   LumoraRTC::LumoraViewHandle view) {
  Rec("startRemoteView", {Value::Text(userId), Value::Int(streamType), Value::Int(view)});
}

void StandInCloud::updateRemoteView(const char* userId, int32_t streamType,
                                    LumoraRTC::LumoraViewHandle view) {
  Rec("updateRemoteView", {Value::Text(userId), Value::Int(streamType), Value::Int(view)});
}

void StandInCloud::stopRemoteView(const char* userId, int32_t streamType) {
  Rec("stopRemoteView", {Value::Text(userId), Value::Int(streamType)});
}

void StandInCloud::stopAllRemoteView() { Rec("stopAllRemoteView", {}); }

// Does not touch the registry, so a render callback set for this user stays registered while the
// stream is muted.
void StandInCloud::muteRemoteVideoStream(const char* userId, bool mute) {
  Rec("muteRemoteVideoStream", {Value::Text(userId), Value::Bool(mute)});
}

void StandInCloud::muteAllRemoteVideoStreams(bool mute) {
  Rec("muteAllRemoteVideoStreams", {Value::Bool(mute)});
}

void StandInCloud::setVideoEncoderParam(const LumoraRTC::VideoEncoderParams* params) {
  Rec("setVideoEncoderParam", {RecordOf(params)});
}

void StandInCloud::setLocalRenderParams(const LumoraRTC::LocalRenderParams* params) {
  Rec("setLocalRenderParams", {RecordOf(params)});
}

// smallParams is recorded even when enable is false, and null is accepted.
void StandInCloud::enableSmallVideoStream(bool enable,
                                          const LumoraRTC::VideoEncoderParams* smallParams) {
  Rec("enableSmallVideoStream", {Value::Bool(enable), RecordOf(smallParams)});
}

void StandInCloud::startMultiVideoRender(const char* userId, int32_t streamType,
                                         LumoraRTC::LumoraViewHandle view) {
  Rec("startMultiVideoRender", {Value::Text(userId), Value::Int(streamType), Value::Int(view)});
}

void StandInCloud::stopMultiVideoRender(const char* userId, int32_t streamType,
                                        LumoraRTC::LumoraViewHandle view) {
  Rec("stopMultiVideoRender", {Value::Text(userId), Value::Int(streamType), Value::Int(view)});
}

void StandInCloud::startLocalAudio(int32_t quality) { Rec("startLocalAudio", {Value::Int(quality)}); }

void StandInCloud::stopLocalAudio() { Rec("stopLocalAudio", {}); }

void StandInCloud::muteLocalAudio(bool mute) { Rec("muteLocalAudio", {Value::Bool(mute)}); }

void StandInCloud::muteRemoteAudio(const char* userId, bool mute) {
  Rec("muteRemoteAudio", {Value::Text(userId), Value::Bool(mute)});
}

void StandInCloud::muteAllRemoteAudio(bool mute) { Rec("muteAllRemoteAudio", {Value::Bool(mute)}); }

void StandInCloud::enableAudioVolumeEvaluation(int32_t interval) {
  Rec("enableAudioVolumeEvaluation", {Value::Int(interval)});
}

// Hands out the address of a member, so repeated calls give the same pointer, and it ends with
// this instance. The caller does not own it.
LumoraRTC::ILumoraDeviceManager* StandInCloud::getDeviceManager() {
  Rec("getDeviceManager", {});
  // Checked on every call, so the switch takes effect at once; a pointer obtained earlier keeps
  // working.
  if (state_.list_plans().ManagerNull()) return nullptr;
  return &devices_;
}

void StandInCloud::setBeautyStyle(int32_t style, float beautyLevel, float whitenessLevel,
                                  float ruddinessLevel) {
  Rec("setBeautyStyle", {Value::Int(style), Value::Float(beautyLevel), Value::Float(whitenessLevel),
                         Value::Float(ruddinessLevel)});
}

// This and the following level setters record the float as given, without limiting it to a range.
void StandInCloud::setThinFaceLevel(float level) { Rec("setThinFaceLevel", {Value::Float(level)}); }
void StandInCloud::setNarrowFaceLevel(float level) { Rec("setNarrowFaceLevel", {Value::Float(level)}); }
void StandInCloud::setVShapedFaceLevel(float level) {
  Rec("setVShapedFaceLevel", {Value::Float(level)});
}
void StandInCloud::setShortFaceLevel(float level) { Rec("setShortFaceLevel", {Value::Float(level)}); }
void StandInCloud::setHairlineLevel(float level) { Rec("setHairlineLevel", {Value::Float(level)}); }
void StandInCloud::setNoseWingLevel(float level) { Rec("setNoseWingLevel", {Value::Float(level)}); }
void StandInCloud::setBigEyeLevel(float level) { Rec("setBigEyeLevel", {Value::Float(level)}); }
void StandInCloud::setLipstickLevel(float level) { Rec("setLipstickLevel", {Value::Float(level)}); }
void StandInCloud::setBlushLevel(float level) { Rec("setBlushLevel", {Value::Float(level)}); }

void StandInCloud::setEnableBackgroundOps(bool enable) {
  Rec("setEnableBackgroundOps", {Value::Bool(enable)});
}

void StandInCloud::setBackgroundOperation(int32_t type, const char* imagePath) {
  Rec("setBackgroundOperation", {Value::Int(type), Value::Text(imagePath)});
}

// The answer comes from the configured setting; the machine itself is not examined.
bool StandInCloud::checkMatrixSupport() {
  Rec("checkMatrixSupport", {});
  return state_.answers().MatrixSupport();
}

// Does not require an earlier selectScreenCaptureTarget; the order of the two calls can be read
// from the records.
void StandInCloud::startScreenCapture(LumoraRTC::LumoraViewHandle rendView, int32_t streamType,
                                      const LumoraRTC::VideoEncoderParams* params) {
  Rec("startScreenCapture", {Value::Int(rendView), Value::Int(streamType), RecordOf(params)});
}

void StandInCloud::stopScreenCapture(int32_t streamType) {
  Rec("stopScreenCapture", {Value::Int(streamType)});
}

// The requested sizes are recorded but do not shape the result: the images keep their configured
// width and height.
LumoraRTC::ILumoraScreenCaptureSourceList* StandInCloud::getScreenCaptureSources(
    const LumoraRTC::LumoraSize& thumbSize, const LumoraRTC::LumoraSize& iconSize) {
  Rec("getScreenCaptureSources", {RecordOf(thumbSize), RecordOf(iconSize)});
  auto sources = state_.answers().Sources();
  if (!sources) return nullptr;
  // Moves in the shared pointer to the configured entries, so the pixels are not copied for each
  // list. Ownership of the list goes to EngineState, as with device lists.
  return state_.Keep(std::make_unique<SourceList>(state_, generation_, std::move(sources)));
}

// The source name is read while recording, so the text behind it must still be allocated. A
// released list is still good enough for that; a dropped one may not be.
void StandInCloud::selectScreenCaptureTarget(const LumoraRTC::ScreenCaptureSourceInfo& source,
                                             const LumoraRTC::LumoraRect& captureRect,
                                             const LumoraRTC::ScreenCaptureProperties& properties) {
  Rec("selectScreenCaptureTarget", {RecordOf(source), RecordOf(captureRect), RecordOf(properties)});
}

void StandInCloud::addExcludedShareWindow(LumoraRTC::LumoraViewHandle window) {
  Rec("addExcludedShareWindow", {Value::Int(window)});
}

void StandInCloud::removeExcludedShareWindow(LumoraRTC::LumoraViewHandle window) {
  Rec("removeExcludedShareWindow", {Value::Int(window)});
}

// Installs the callback whatever the configured answer is, so a failure code returned here does
// not mean that the callback was left out. A null callback is passed on as it is.
int32_t StandInCloud::setLocalVideoRenderCallback(int32_t pixelFormat, int32_t bufferType,
                                                  LumoraRTC::ILumoraVideoRenderCallback* callback) {
  Rec("setLocalVideoRenderCallback",
      {Value::Int(pixelFormat), Value::Int(bufferType), Value::Pointer(callback)});
  state_.registry().SetLocalRender(callback);
  return state_.answers().IntAnswer("setLocalVideoRenderCallback");
}

int32_t StandInCloud::setRemoteVideoRenderCallback(const char* userId, int32_t pixelFormat,
                                                   int32_t bufferType,
                                                   LumoraRTC::ILumoraVideoRenderCallback* callback) {
  Rec("setRemoteVideoRenderCallback", {Value::Text(userId), Value::Int(pixelFormat),
                                       Value::Int(bufferType), Value::Pointer(callback)});
  // The registry gets a real string in place of a null userId. The record above is built from the
  // original pointer.
  state_.registry().SetRemoteRender(userId ? userId : "", callback);
  return state_.answers().IntAnswer("setRemoteVideoRenderCallback");
}

// Runs no test and sends no result from here; the parameters are just recorded.
void StandInCloud::startSpeedTest(LumoraRTC::SpeedTestParams params) {
  Rec("startSpeedTest", {RecordOf(params)});
}

void StandInCloud::stopSpeedTest() { Rec("stopSpeedTest", {}); }

}  // namespace qv_engine_control
