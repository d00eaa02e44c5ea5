// The stand-in engine instance: records each call and answers from
// EngineAnswers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ILumoraRTCCloud.h"
#include "engine_control.h"
#include "reserved_slots.h"

namespace qv_engine_control {

// A forward declaration is enough, because the classes below hold EngineState by reference. The
// .cpp file includes the full definition.
class EngineState;

class StandInDeviceManager : public ReservedDeviceManagerSlots {
 public:
  // Keeps a reference to state, so the state has to outlive this object. The process-wide
  // EngineState does, as it is never destroyed.
  StandInDeviceManager(EngineState& state, uint64_t generation)
      : state_(state), generation_(generation) {}
  ~StandInDeviceManager() override = default;

  // The result may be null. Otherwise EngineState owns it, and the caller ends its use with
  // release() and not with delete.
  LumoraRTC::ILumoraDeviceCollection* getDevicesList(int32_t type) override;
  int32_t selectCurrentDevice(int32_t type, const char* deviceId) override;
  // Follows the same ownership rule as getDevicesList, and is null when no current device is
  // configured for the type.
  LumoraRTC::ILumoraDeviceInfo* getCurrentDevice(int32_t type) override;
  int32_t startCameraDeviceTest(LumoraRTC::LumoraViewHandle view) override;
  int32_t stopCameraDeviceTest() override;
  int32_t startMicDeviceTest(uint32_t interval, bool playback) override;
  int32_t stopMicDeviceTest() override;
  int32_t startSpeakerDeviceTest(const char* filePath) override;
  int32_t stopSpeakerDeviceTest() override;
  int32_t setCurrentDevice(int32_t type, const char* deviceId) override;

 private:
  // Adds the interface name to the record. A new method should call this before it does anything
  // else, so that calls with a null or failing answer are recorded too.
  void Rec(const char* name, std::vector<Value> args);
  int32_t Answer(const char* name);

  EngineState& state_;
  // Set once at construction to the number of the owning instance.
  uint64_t generation_;
};

class StandInCloud : public ReservedCloudSlots {
 public:
  // Runs while EngineState::Instance() holds its instance mutex. It must not call Instance(),
  // Alive() or Generation(), as each would lock the same non-recursive mutex again; the generation
  // is passed in for that reason.
  StandInCloud(EngineState& state, uint64_t generation)
      : state_(state), generation_(generation), devices_(state, generation) {}
  // DestroyInstance() runs this after it has cleared the callbacks and dropped the lists. The
  // destruction itself leaves no record.
  ~StandInCloud() override = default;

  // Callback objects stay the caller's property. They have to live until they are removed or the
  // instance has been destroyed.
  void addCallback(LumoraRTC::ILumoraRTCCloudCallback* callback) override;
  void removeCallback(LumoraRTC::ILumoraRTCCloudCallback* callback) override;
  void setENV(const char* env) override;
  void enterRoom(const LumoraRTC::EnterRoomParams* params, int32_t scene) override;
  void exitRoom() override;
  void switchRole(int32_t role) override;
  void setDefaultStreamRecvMode(bool autoRecvAudio, bool autoRecvVideo) override;
  void startLocalPreview(LumoraRTC::LumoraViewHandle view) override;
  void updateLocalView(LumoraRTC::LumoraViewHandle view) override;
  void stopLocalPreview() override;
  void muteLocalVideo(bool mute) override;
  void startRemoteView(const char* userId, int32_t streamType,
                       LumoraRTC::LumoraViewHandle view) override;
  void updateRemoteView(const char* userId, int32_t streamType,
                        LumoraRTC::LumoraViewHandle view) override;
  void stopRemoteView(const char* userId, int32_t streamType) override;
  void stopAllRemoteView() override;
  void muteRemoteVideoStream(const char* userId, bool mute) override;
  void muteAllRemoteVideoStreams(bool mute) override;
  void setVideoEncoderParam(const LumoraRTC::VideoEncoderParams* params) override;
  void setLocalRenderParams(const LumoraRTC::LocalRenderParams* params) override;
  void enableSmallVideoStream(bool enable, const LumoraRTC::VideoEncoderParams* smallParams) override;
  void startMultiVideoRender(const char* userId, int32_t streamType,
                             LumoraRTC::LumoraViewHandle view) override;
  void stopMultiVideoRender(const char* userId, int32_t streamType,
                            LumoraRTC::LumoraViewHandle view) override;
  void startLocalAudio(int32_t quality) override;
  void stopLocalAudio() override;
  void muteLocalAudio(bool mute) override;
  void muteRemoteAudio(const char* userId, bool mute) override;
  void muteAllRemoteAudio(bool mute) override;
  void enableAudioVolumeEvaluation(int32_t interval) override;
  // Null when a test has switched the device manager off, so callers need a check before use.
  LumoraRTC::ILumoraDeviceManager* getDeviceManager() override;
  void setBeautyStyle(int32_t style, float beautyLevel, float whitenessLevel,
                      float ruddinessLevel) override;
  void setThinFaceLevel(float level) override;
  void setNarrowFaceLevel(float level) override;
  void setVShapedFaceLevel(float level) override;
  void setShortFaceLevel(float level) override;
  void setHairlineLevel(float level) override;
  void setNoseWingLevel(float level) override;
  void setBigEyeLevel(float level) override;
  void setLipstickLevel(float level) override;
  void setBlushLevel(float level) override;
  void setEnableBackgroundOps(bool enable) override;
  void setBackgroundOperation(int32_t type, const char* imagePath) override;
  bool checkMatrixSupport() override;
  void startScreenCapture(LumoraRTC::LumoraViewHandle rendView, int32_t streamType,
                          const LumoraRTC::VideoEncoderParams* params) override;
  void stopScreenCapture(int32_t streamType) override;
  // Null when no sources are configured. Records taken from the list point into its data, so they
  // should not be used after the list is dropped.
  LumoraRTC::ILumoraScreenCaptureSourceList* getScreenCaptureSources(
      const LumoraRTC::LumoraSize& thumbSize, const LumoraRTC::LumoraSize& iconSize) override;
  void selectScreenCaptureTarget(const LumoraRTC::ScreenCaptureSourceInfo& source,
                                 const LumoraRTC::LumoraRect& captureRect,
                                 const LumoraRTC::ScreenCaptureProperties& properties) override;
  void addExcludedShareWindow(LumoraRTC::LumoraViewHandle window) override;
  void removeExcludedShareWindow(LumoraRTC::LumoraViewHandle window) override;
  // Returns the answer configured under this method's name; the callback is registered
  // independently of it.
  int32_t setLocalVideoRenderCallback(int32_t pixelFormat, int32_t bufferType,
                                      LumoraRTC::ILumoraVideoRenderCallback* callback) override;
  int32_t setRemoteVideoRenderCallback(const char* userId, int32_t pixelFormat, int32_t bufferType,
                                       LumoraRTC::ILumoraVideoRenderCallback* callback) override;
  // Takes the struct by value, but text pointers inside it still lead to the caller's memory and
  // have to be valid during the call.
  void startSpeedTest(LumoraRTC::SpeedTestParams params) override;
  void stopSpeedTest() override;

 private:
  // Records the bare method name without a prefix, unlike the function of the same name in
  // StandInDeviceManager.
  void Rec(const char* name, std::vector<Value> args);

  EngineState& state_;
  uint64_t generation_;
  // Built with the same state and generation as this object, so device calls are recorded under
  // the same instance number.
  StandInDeviceManager devices_;
};

}  // namespace qv_engine_control
