// Types shared by the RTC engine interface: export macro, enums and the
// parameter records that cross the engine boundary.
//
// Every text in these records is a borrowed UTF-8 pointer that lives only for
// the call it is passed to; null is allowed wherever a text is.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define LUMORA_RTC_API __declspec(dllexport)
#else
#define LUMORA_RTC_API __attribute__((visibility("default")))
#endif

namespace LumoraRTC {

// Window and view handles travel as plain 32-bit integers.
using LumoraViewHandle = int32_t;

enum LumoraRTCLogLevel : int32_t {
  LumoraRTCLogLevelVerbose = 0,  // "trace"
  LumoraRTCLogLevelDebug = 1,
  LumoraRTCLogLevelInfo = 2,
  LumoraRTCLogLevelWarn = 3,
  LumoraRTCLogLevelError = 4,
  LumoraRTCLogLevelFatal = 5,
  LumoraRTCLogLevelNone = 6,
};

enum LumoraDeviceType : int32_t {
  LumoraDeviceTypeCamera = 0,
  LumoraDeviceTypeMic = 1,
  LumoraDeviceTypeSpeaker = 2,
};

enum LumoraVideoStreamType : int32_t {
  LumoraVideoStreamTypeBig = 0,
  LumoraVideoStreamTypeSmall = 1,
  LumoraVideoStreamTypeSub = 2,
};

enum LumoraRoleType : int32_t {
  LumoraRoleAnchor = 20,
  LumoraRoleAudience = 21,
};

enum LumoraAudioQuality : int32_t {
  LumoraAudioQualitySpeech = 1,
  LumoraAudioQualityDefault = 2,
  LumoraAudioQualityMusic = 3,
};

enum LumoraVideoPixelFormat : int32_t {
  LumoraVideoPixelFormatUnknown = 0,
  LumoraVideoPixelFormatI420 = 1,
  LumoraVideoPixelFormatTexture2D = 2,
  LumoraVideoPixelFormatBGRA32 = 3,
};

enum LumoraVideoBufferType : int32_t {
  LumoraVideoBufferTypeUnknown = 0,
  LumoraVideoBufferTypeBuffer = 1,
  LumoraVideoBufferTypeTexture = 3,
};

enum LumoraScreenCaptureSourceType : int32_t {
  LumoraScreenCaptureSourceTypeUnknown = -1,
  LumoraScreenCaptureSourceTypeWindow = 0,
  LumoraScreenCaptureSourceTypeScreen = 1,
  LumoraScreenCaptureSourceTypeCustom = 2,
};

// Room-entry record; the defaults are the engine's.
struct EnterRoomParams {
  const char* sdkAppId = nullptr;
  const char* userId = nullptr;
  const char* userSig = nullptr;
  const char* appKey = nullptr;
  int32_t role = 1;
  const char* roomId = nullptr;
  int32_t timeoutSec = 20;
  const char* businessInfo = nullptr;
  int32_t recordMode = 0;
  int32_t streamMode = 0;
  const char* serverUrl = nullptr;
  bool enableDebug = false;
};

// Encoder record; the defaults are the engine's (also used for screen sharing).
struct VideoEncoderParams {
  int32_t videoResolution = 108;
  int32_t resMode = 0;
  uint32_t videoFps = 15;
  uint32_t videoBitrate = 550;
  uint32_t minVideoBitrate = 200;
  uint32_t maxVideoBitrate = 550;
  bool enableAdjustRes = false;
};

struct LocalRenderParams {
  int32_t rotation = 0;
  int32_t fill_mode = 0;
  int32_t mirror_type = 0;
};

// Passed by value to startSpeedTest.
struct SpeedTestParams {
  const char* sdkAppId = nullptr;
  const char* userId = nullptr;
  const char* userSig = nullptr;
  const char* roomId = nullptr;
  const char* platform = nullptr;
  const char* serverUrl = nullptr;
  int32_t expectedUpBandwidth = 0;
  int32_t expectedDownBandwidth = 0;
};

struct LumoraSize {
  int32_t cx = 0;
  int32_t cy = 0;
};

struct LumoraRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// Pixels 4 bytes each (blue, green, red, alpha), rows top to bottom, no row
// padding. A length of 0 or less means there is no picture.
struct LumoraImageBuffer {
  const uint8_t* buffer = nullptr;
  int32_t length = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct ScreenCaptureSourceInfo {
  int32_t type = LumoraScreenCaptureSourceTypeUnknown;
  int32_t id = 0;
  const char* name = nullptr;
  LumoraImageBuffer thumbnail;
  LumoraImageBuffer icon;
  bool isMinimizeWindow = false;
  bool isMainScreen = false;
};

struct ScreenCaptureProperties {
  bool capturesCursor = true;
  bool highlight = true;
  bool enableCaptureChildWindow = true;
  int32_t highlightColor = 0;
  int32_t highlightWidth = 0;
  bool enableCaptureSubWindow = false;
};

// Records the engine hands to the callback object.
struct LumoraQualityInfo {
  const char* userId = nullptr;
  int32_t quality = 0;
};

struct LumoraSpeedTestResult {
  const char* ip = nullptr;
  int32_t quality = 0;
  float upLostRate = 0.0f;
  float downLostRate = 0.0f;
  int32_t rtt = 0;
};

struct LumoraVolumeInfo {
  const char* userId = nullptr;
  uint32_t volume = 0;
};

struct LumoraStatistics {
  uint32_t upLoss = 0;
  uint32_t downLoss = 0;
  uint32_t appCpu = 0;
  uint32_t systemCpu = 0;
  uint32_t rtt = 0;
};

// One rendered frame handed to a render callback. The add-on reads `data`
// (a zero-terminated text here), `width`, `height`, `timestamp` and `rotation`.
struct LumoraVideoFrame {
  LumoraVideoPixelFormat videoFormat = LumoraVideoPixelFormatUnknown;
  LumoraVideoBufferType bufferType = LumoraVideoBufferTypeUnknown;
  char* data = nullptr;
  uint32_t length = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t textureId = 0;
  uint64_t timestamp = 0;
  int32_t rotation = 0;
};

#if defined(__x86_64__)
static_assert(offsetof(LumoraVideoFrame, data) == 8, "frame layout");
static_assert(offsetof(LumoraVideoFrame, width) == 20, "frame layout");
static_assert(offsetof(LumoraVideoFrame, height) == 24, "frame layout");
static_assert(offsetof(LumoraVideoFrame, timestamp) == 32, "frame layout");
static_assert(offsetof(LumoraVideoFrame, rotation) == 40, "frame layout");
#endif

}  // namespace LumoraRTC
