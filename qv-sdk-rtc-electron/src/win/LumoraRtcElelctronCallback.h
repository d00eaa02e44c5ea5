// The callback object the add-on registers with the engine. Each operation
// turns one engine call into one event for the JavaScript callback; nothing
// here calls into JavaScript or waits for it, and no exception leaves an
// operation (the engine's threads must never see one).
#pragma once

#include "ILumoraRTCCloud.h"

class LumoraRtcObjectWrap;

class LumoraRtcElelctronCallback : public LumoraRTC::ILumoraRTCCloudCallback {
 public:
  explicit LumoraRtcElelctronCallback(LumoraRtcObjectWrap* wrap) : wrap_(wrap) {}
  ~LumoraRtcElelctronCallback() override = default;

  void onError(int32_t errCode, const char* errMsg, void* extraInfo) override;
  void onWarning(int32_t warningCode, const char* warningMsg, void* extraInfo) override;
  void onEnterRoom(int32_t result) override;
  void onExitRoom(int32_t reason) override;
  void onSwitchRole(int32_t errCode, const char* errMsg) override;
  void onRemoteUserEnterRoom(const char* userId) override;
  void onRemoteUserLeaveRoom(const char* userId, int32_t reason) override;
  void onUserVideoAvailable(const char* userId, bool available) override;
  void onUserSubStreamAvailable(const char* userId, bool available) override;
  void onUserSubStreamMute(const char* userId, bool mute) override;
  void onUserAudioAvailable(const char* userId, bool available) override;
  void onFirstVideoFrame(const char* userId, int32_t streamType, int32_t width,
                         int32_t height) override;
  void onFirstAudioFrame(const char* userId) override;
  void onSendFirstLocalVideoFrame(int32_t streamType) override;
  void onSendFirstLocalAudioFrame() override;
  void onNetworkQuality(LumoraRTC::LumoraQualityInfo localQuality,
                        LumoraRTC::LumoraQualityInfo* remoteQuality,
                        uint32_t remoteQualityCount) override;
  void onStatistics(const LumoraRTC::LumoraStatistics* statistics) override;
  void onStatistics(const char* statistics) override;
  void onConnectionLost() override;
  void onTryToReconnect() override;
  void onConnectionRecovery() override;
  void onSpeedTestResult(const LumoraRTC::LumoraSpeedTestResult* result) override;
  void onUserVoiceVolume(LumoraRTC::LumoraVolumeInfo* userVolumes, uint32_t userVolumesCount,
                         uint32_t totalVolume) override;
  void onDeviceChange(const char* deviceId, int32_t type, int32_t state) override;
  void onTestMicVolume(uint32_t volume) override;
  void onTestSpeakerVolume(uint32_t volume) override;
  void onResolutionChange(const char* userId, int32_t streamType, int32_t newWidth,
                          int32_t newHeight) override;
  void onScreenCaptureStarted() override;
  void onScreenCapturePaused(int32_t reason) override;
  void onScreenCaptureResumed(int32_t reason) override;
  void onScreenCaptureStoped(int32_t reason) override;

 private:
  LumoraRtcObjectWrap* wrap_;  // not owned; events go through process-wide state only
};
