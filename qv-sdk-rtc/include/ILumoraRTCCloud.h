// The RTC engine: one shared instance per process, driven from one thread.
//
// Operations are declared in slot order (the comment gives the slot): slot 0
// is the destructor, and the slots the add-on never calls are declared as
// placeholders (reservedNN) so that every operation sits where the engine
// puts it. Texts and records passed in live only for the call. Callbacks come
// on the engine's own threads; once removeCallback or
// destroyLumoraRTCShareInstance has returned, the engine no longer calls the
// callback objects it dropped, so the caller may delete them.
#pragma once

#include "ILumoraDeviceManager.h"
#include "ILumoraRTCCloudCallback.h"
#include "LumoraRTCDefines.h"

namespace LumoraRTC {

class LUMORA_RTC_API ILumoraRTCCloud {
 protected:
  // Only destroyLumoraRTCShareInstance ends the instance.
  virtual ~ILumoraRTCCloud() = default;                                                     // 0

 public:
  // Never null; the same instance until destroyLumoraRTCShareInstance.
  static ILumoraRTCCloud* getLumoraRTCShareInstance();
  // Any pointer kept from getLumoraRTCShareInstance is dead after this call, and so is the device
  // manager, which the instance owns. Fetch both again before further use.
  static void destroyLumoraRTCShareInstance();
  static const char* getSDKVersion();
  // The logging functions are static, so they can be called without holding an instance pointer.
  static void setLogLevel(LumoraRTCLogLevel level);
  static void setLogDirPath(const char* path);
  static void setConsoleEnabled(bool enabled);

  virtual void addCallback(ILumoraRTCCloudCallback* callback) = 0;                          // 1
  virtual void removeCallback(ILumoraRTCCloudCallback* callback) = 0;                       // 2
  virtual void reserved03() = 0;                                                            // 3
  virtual void reserved04() = 0;                                                            // 4
  virtual void reserved05() = 0;                                                            // 5
  virtual void setENV(const char* env) = 0;                                                 // 6
  virtual void reserved07() = 0;                                                            // 7
  virtual void enterRoom(const EnterRoomParams* params, int32_t scene) = 0;                 // 8
  virtual void exitRoom() = 0;                                                              // 9
  virtual void switchRole(int32_t role) = 0;                                                // 10
  virtual void setDefaultStreamRecvMode(bool autoRecvAudio, bool autoRecvVideo) = 0;        // 11
  virtual void startLocalPreview(LumoraViewHandle view) = 0;                                // 12
  virtual void updateLocalView(LumoraViewHandle view) = 0;                                  // 13
  virtual void stopLocalPreview() = 0;                                                      // 14
  virtual void muteLocalVideo(bool mute) = 0;                                               // 15
  virtual void startRemoteView(const char* userId, int32_t streamType,
                               LumoraViewHandle view) = 0;                                  // 16
  virtual void updateRemoteView(const char* userId, int32_t streamType,
                                LumoraViewHandle view) = 0;                                 // 17
  virtual void stopRemoteView(const char* userId, int32_t streamType) = 0;                  // 18
  virtual void stopAllRemoteView() = 0;                                                     // 19
  virtual void muteRemoteVideoStream(const char* userId, bool mute) = 0;                    // 20
  virtual void muteAllRemoteVideoStreams(bool mute) = 0;                                    // 21
  virtual void setVideoEncoderParam(const VideoEncoderParams* params) = 0;                  // 22
  virtual void reserved23() = 0;                                                            // 23
  virtual void setLocalRenderParams(const LocalRenderParams* params) = 0;                   // 24
  virtual void reserved25() = 0;                                                            // 25
  virtual void reserved26() = 0;                                                            // 26
  virtual void reserved27() = 0;                                                            // 27
  virtual void enableSmallVideoStream(bool enable, const VideoEncoderParams* smallParams) = 0;  // 28
  virtual void reserved29() = 0;                                                            // 29
  virtual void reserved30() = 0;                                                            // 30
  virtual void startMultiVideoRender(const char* userId, int32_t streamType,
                                     LumoraViewHandle view) = 0;                            // 31
  virtual void stopMultiVideoRender(const char* userId, int32_t streamType,
                                    LumoraViewHandle view) = 0;                             // 32
  virtual void startLocalAudio(int32_t quality) = 0;                                        // 33
  virtual void stopLocalAudio() = 0;                                                        // 34
  virtual void muteLocalAudio(bool mute) = 0;                                               // 35
  virtual void muteRemoteAudio(const char* userId, bool mute) = 0;                          // 36
  virtual void muteAllRemoteAudio(bool mute) = 0;                                           // 37
  virtual void reserved38() = 0;                                                            // 38
  virtual void reserved39() = 0;                                                            // 39
  virtual void reserved40() = 0;                                                            // 40
  virtual void reserved41() = 0;                                                            // 41
  virtual void reserved42() = 0;                                                            // 42
  virtual void enableAudioVolumeEvaluation(int32_t interval) = 0;                           // 43
  virtual void reserved44() = 0;                                                            // 44
  virtual void reserved45() = 0;                                                            // 45
  virtual void reserved46() = 0;                                                            // 46
  virtual void reserved47() = 0;                                                            // 47
  virtual void reserved48() = 0;                                                            // 48
  virtual void reserved49() = 0;                                                            // 49
  virtual void reserved50() = 0;                                                            // 50
  virtual ILumoraDeviceManager* getDeviceManager() = 0;                                     // 51
  virtual void setBeautyStyle(int32_t style, float beautyLevel, float whitenessLevel,
                              float ruddinessLevel) = 0;                                    // 52
  virtual void setThinFaceLevel(float level) = 0;                                           // 53
  virtual void setNarrowFaceLevel(float level) = 0;                                         // 54
  virtual void setVShapedFaceLevel(float level) = 0;                                        // 55
  virtual void setShortFaceLevel(float level) = 0;                                          // 56
  virtual void reserved57() = 0;                                                            // 57
  virtual void setHairlineLevel(float level) = 0;                                           // 58
  virtual void setNoseWingLevel(float level) = 0;                                           // 59
  virtual void setBigEyeLevel(float level) = 0;                                             // 60
  virtual void setLipstickLevel(float level) = 0;                                           // 61
  virtual void setBlushLevel(float level) = 0;                                              // 62
  virtual void setEnableBackgroundOps(bool enable) = 0;                                     // 63
  virtual void reserved64() = 0;                                                            // 64
  virtual void setBackgroundOperation(int32_t type, const char* imagePath) = 0;             // 65
  virtual bool checkMatrixSupport() = 0;                                                    // 66
  virtual void reserved67() = 0;                                                            // 67
  virtual void reserved68() = 0;                                                            // 68
  virtual void reserved69() = 0;                                                            // 69
  virtual void reserved70() = 0;                                                            // 70
  virtual void reserved71() = 0;                                                            // 71
  virtual void reserved72() = 0;                                                            // 72
  virtual void startScreenCapture(LumoraViewHandle rendView, int32_t streamType,
                                  const VideoEncoderParams* params) = 0;                    // 73
  virtual void stopScreenCapture(int32_t streamType) = 0;                                   // 74
  virtual void reserved75() = 0;                                                            // 75
  virtual void reserved76() = 0;                                                            // 76
  // May return null; the caller releases a non-null list once.
  virtual ILumoraScreenCaptureSourceList* getScreenCaptureSources(
      const LumoraSize& thumbSize, const LumoraSize& iconSize) = 0;                         // 77
  virtual void selectScreenCaptureTarget(const ScreenCaptureSourceInfo& source,
                                         const LumoraRect& captureRect,
                                         const ScreenCaptureProperties& properties) = 0;    // 78
  virtual void reserved79() = 0;                                                            // 79
  virtual void addExcludedShareWindow(LumoraViewHandle window) = 0;                         // 80
  virtual void removeExcludedShareWindow(LumoraViewHandle window) = 0;                      // 81
  virtual void reserved82() = 0;                                                            // 82
  virtual void reserved83() = 0;                                                            // 83
  virtual void reserved84() = 0;                                                            // 84
  virtual void reserved85() = 0;                                                            // 85
  virtual void reserved86() = 0;                                                            // 86
  virtual void reserved87() = 0;                                                            // 87
  // A null callback unregisters. Returns 0 on success.
  virtual int32_t setLocalVideoRenderCallback(int32_t pixelFormat, int32_t bufferType,
                                              ILumoraVideoRenderCallback* callback) = 0;   // 88
  virtual int32_t setRemoteVideoRenderCallback(const char* userId, int32_t pixelFormat,
                                               int32_t bufferType,
                                               ILumoraVideoRenderCallback* callback) = 0;  // 89
  virtual void reserved90() = 0;                                                            // 90
  virtual void reserved91() = 0;                                                            // 91
  virtual void reserved92() = 0;                                                            // 92
  virtual void startSpeedTest(SpeedTestParams params) = 0;                                  // 93
  virtual void stopSpeedTest() = 0;                                                         // 94
};

}  // namespace LumoraRTC
