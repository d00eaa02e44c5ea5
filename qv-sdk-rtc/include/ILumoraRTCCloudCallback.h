// Callback interfaces the engine calls, on any of its own threads.
//
// The operations are declared in the order of the interface's slots (slot 0
// is the destructor). Operations 1 to 4 must be implemented; every other one
// has an empty default body. The onReservedNN operations are slots the engine
// uses for events the add-on does not forward; their arguments are plain
// 32-bit words.
#pragma once

#include "LumoraRTCDefines.h"

namespace LumoraRTC {

// The engine reaches these functions by their position, so inserting, removing or reordering one
// shifts all those after it and sends events to the wrong handler. Because most have an empty
// body, an override whose signature differs slightly becomes a new function and the event is
// silently lost; marking overrides with the override keyword turns that into a compile error.
class ILumoraRTCCloudCallback {
 public:
  virtual ~ILumoraRTCCloudCallback() = default;                                                  // 0
  // Pure virtual like the next three, so a class that leaves one out cannot be instantiated.
  // extraInfo is untyped, and nothing here says what it points to.
  virtual void onError(int32_t errCode, const char* errMsg, void* extraInfo) = 0;               // 1
  virtual void onWarning(int32_t warningCode, const char* warningMsg, void* extraInfo) = 0;     // 2
  virtual void onEnterRoom(int32_t result) = 0;                                                  // 3
  virtual void onExitRoom(int32_t reason) = 0;                                                   // 4
  virtual void onSwitchRole(int32_t errCode, const char* errMsg) {}                              // 5
  // The argument list matters even though the body is empty: where the called function removes its
  // own arguments, as in member calls on 32-bit Windows, a wrong count would corrupt the caller's
  // stack.
  virtual void onReserved06(int32_t, int32_t, int32_t) {}                                        // 6
  virtual void onReserved07(int32_t, int32_t) {}                                                 // 7
  virtual void onReserved08(int32_t, int32_t) {}                                                 // 8
  virtual void onRemoteUserEnterRoom(const char* userId) {}                                      // 9
  virtual void onRemoteUserLeaveRoom(const char* userId, int32_t reason) {}                      // 10
  virtual void onUserVideoAvailable(const char* userId, bool available) {}                       // 11
  // Reported apart from onUserVideoAvailable, so a handler needs one flag for each kind of stream
  // and user.
  virtual void onUserSubStreamAvailable(const char* userId, bool available) {}                   // 12
  // The bool has the opposite sense to the available callbacks: true here means the stream has
  // gone quiet, not that it can be shown.
  virtual void onUserSubStreamMute(const char* userId, bool mute) {}                             // 13
  virtual void onReserved14(int32_t) {}                                                          // 14
  virtual void onReserved15(int32_t, int32_t) {}                                                 // 15
  virtual void onUserAudioAvailable(const char* userId, bool available) {}                       // 16
  // Stream type, width and height are all int32_t, so an override that swaps them still compiles.
  virtual void onFirstVideoFrame(const char* userId, int32_t streamType, int32_t width,
                                 int32_t height) {}                                              // 17
  virtual void onFirstAudioFrame(const char* userId) {}                                          // 18
  virtual void onSendFirstLocalVideoFrame(int32_t streamType) {}                                 // 19
  virtual void onSendFirstLocalAudioFrame() {}                                                   // 20
  // The local entry comes by value, the remote ones as a pointer with a separate count. Read
  // exactly remoteQualityCount entries; with a count of 0 do not touch the pointer.
  virtual void onNetworkQuality(LumoraQualityInfo localQuality, LumoraQualityInfo* remoteQuality,
                                uint32_t remoteQualityCount) {}                                  // 21
  // Two overloads share this name and differ only in the argument type. A derived class that
  // overrides one hides the other from calls made through the derived type, though the engine
  // still reaches both through this base.
  virtual void onStatistics(const LumoraStatistics* statistics) {}                               // 22
  virtual void onStatistics(const char* statistics) {}                                           // 23
  virtual void onReserved24(int32_t, int32_t) {}                                                 // 24
  virtual void onReserved25(int32_t, int32_t) {}                                                 // 25
  virtual void onReserved26(int32_t, int32_t, int32_t, int32_t) {}                               // 26
  // This and the next two carry no arguments, so a handler that needs to know which room or
  // attempt is meant must keep that state itself.
  virtual void onConnectionLost() {}                                                             // 27
  virtual void onTryToReconnect() {}                                                             // 28
  virtual void onConnectionRecovery() {}                                                         // 29
  virtual void onReserved30() {}                                                                 // 30
  // The record comes by pointer; take out the values needed here before handing work to another
  // thread.
  virtual void onSpeedTestResult(const LumoraSpeedTestResult* result) {}                         // 31
  virtual void onReserved32() {}                                                                 // 32
  virtual void onReserved33() {}                                                                 // 33
  // totalVolume is a figure of its own beside the per-user entries, and userVolumesCount bounds
  // the array. Volumes are unsigned: storing 4294967295 in a signed 32-bit field would turn it
  // into -1.
  virtual void onUserVoiceVolume(LumoraVolumeInfo* userVolumes, uint32_t userVolumesCount,
                                 uint32_t totalVolume) {}                                        // 34
  virtual void onReserved35(int32_t) {}                                                          // 35
  // Names the device by id only; a display name has to be looked up through the device manager.
  virtual void onDeviceChange(const char* deviceId, int32_t type, int32_t state) {}              // 36
  virtual void onTestMicVolume(uint32_t volume) {}                                               // 37
  virtual void onTestSpeakerVolume(uint32_t volume) {}                                           // 38
  virtual void onReserved39(int32_t, int32_t) {}                                                 // 39
  virtual void onReserved40(int32_t, int32_t) {}                                                 // 40
  // Has the same parameters as onFirstVideoFrame, so one handler can keep the size for each pair
  // of user and stream type, set by the first event and replaced by this one.
  virtual void onResolutionChange(const char* userId, int32_t streamType, int32_t newWidth,
                                  int32_t newHeight) {}                                          // 41
  virtual void onReserved42(int32_t, int32_t) {}                                                 // 42
  virtual void onReserved43(int32_t, int32_t, int32_t, int32_t, int32_t) {}                      // 43
  virtual void onReserved44(int32_t, int32_t, int32_t, int32_t) {}                               // 44
  virtual void onReserved45(int32_t, int32_t, int32_t) {}                                        // 45
  virtual void onReserved46(int32_t, int32_t) {}                                                 // 46
  virtual void onReserved47(int32_t, int32_t) {}                                                 // 47
  virtual void onReserved48(int32_t, int32_t) {}                                                 // 48
  virtual void onReserved49(int32_t, int32_t) {}                                                 // 49
  virtual void onReserved50(int32_t, int32_t) {}                                                 // 50
  virtual void onReserved51() {}                                                                 // 51
  // The only one of the four capture events without a reason code.
  virtual void onScreenCaptureStarted() {}                                                       // 52
  virtual void onScreenCapturePaused(int32_t reason) {}                                          // 53
  virtual void onScreenCaptureResumed(int32_t reason) {}                                         // 54
  // An override must repeat this exact spelling; under any other name it would be a new function,
  // and this empty body would run instead.
  virtual void onScreenCaptureStoped(int32_t reason) {}                                          // 55
  virtual void onReserved56(int32_t) {}                                                          // 56
  // Seven words, the longest reserved list; each one must stay for the call to match what the
  // engine passes.
  virtual void onReserved57(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}    // 57
  virtual void onReserved58(int32_t) {}                                                          // 58
  virtual void onReserved59(int32_t, int32_t) {}                                                 // 59
  virtual void onReserved60(int32_t, int32_t) {}                                                 // 60
  virtual void onReserved61(int32_t) {}                                                          // 61
  virtual void onReserved62(int32_t, int32_t) {}                                                 // 62
  // Last slot. A new operation can go only after this one without moving the existing positions.
  virtual void onReserved63(int32_t) {}                                                          // 63
};

// Receives every rendered frame of one user (the local user or a remote one).
// `frame` lives only for the call.
class ILumoraVideoRenderCallback {
 public:
  // Public and virtual, so an owner may delete a renderer through this base pointer and the
  // derived destructor still runs. Unregister it from the engine first.
  virtual ~ILumoraVideoRenderCallback() = default;
  // Runs on an engine thread for each frame, so slow work here holds up that thread, and data
  // shared with other threads needs its own locking. The user id and stream type let one object
  // serve several streams.
  virtual void onRenderVideoFrame(const char* userId, int32_t streamType, LumoraVideoFrame* frame) {}
};

}  // namespace LumoraRTC
