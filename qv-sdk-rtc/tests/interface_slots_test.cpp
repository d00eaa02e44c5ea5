// Every operation of the engine's interfaces sits at its position in the
// vtable, so an engine built to those positions is called where it expects.
//
// The positions are typed in below; the actual vtable entry of each
// operation is read from its member-function pointer. Under the Itanium C++
// ABI a pointer to a virtual member function holds 1 + the byte offset of its
// vtable entry, and a virtual destructor takes two entries (complete and
// deleting) where it is declared. With the destructor at position 0, the
// operation at position p (p >= 1) is therefore entry p + 1.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ILumoraDeviceManager.h"
#include "ILumoraRTCCloud.h"
#include "ILumoraRTCCloudCallback.h"

namespace {

using namespace LumoraRTC;

// The vtable entry a pointer to a virtual member function names, or -1 when
// it does not name a virtual function.
template <typename Member>
long VtableEntry(Member member) {
  struct ItaniumMemberPointer {
    uintptr_t ptr;  // 1 + vtable byte offset for a virtual function
    ptrdiff_t adj;
  };
  static_assert(sizeof(Member) == sizeof(ItaniumMemberPointer), "not an Itanium member-function pointer");
  ItaniumMemberPointer rep;
  std::memcpy(&rep, &member, sizeof rep);
  if ((rep.ptr & 1u) == 0) return -1;
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

// The vtable entry of the operation at `position` when the destructor holds
// position 0.
long EntryOfPosition(int position) { return position + 1; }

struct Operation {
  const char* name;
  int position;
  long entry;  // as read from the member pointer
};

#define OP(Class, name, position) Operation{#name, position, VtableEntry(&Class::name)}

void ExpectPositions(const char* interface, const std::vector<Operation>& operations) {
  for (const auto& op : operations) {
    EXPECT_EQ(op.entry, EntryOfPosition(op.position))
        << interface << "::" << op.name << " belongs at position " << op.position;
  }
}

TEST(EngineInterfaceSlots, EveryInterfaceHasAVirtualDestructor) {
  EXPECT_TRUE(std::has_virtual_destructor_v<ILumoraRTCCloud>);
  EXPECT_TRUE(std::has_virtual_destructor_v<ILumoraDeviceManager>);
  EXPECT_TRUE(std::has_virtual_destructor_v<ILumoraDeviceCollection>);
  EXPECT_TRUE(std::has_virtual_destructor_v<ILumoraDeviceInfo>);
  EXPECT_TRUE(std::has_virtual_destructor_v<ILumoraScreenCaptureSourceList>);
  EXPECT_TRUE(std::has_virtual_destructor_v<ILumoraRTCCloudCallback>);
  EXPECT_TRUE(std::has_virtual_destructor_v<ILumoraVideoRenderCallback>);
}

TEST(EngineInterfaceSlots, InstanceOperationsSitAtTheirPositions) {
  ExpectPositions("ILumoraRTCCloud", {
      OP(ILumoraRTCCloud, addCallback, 1),
      OP(ILumoraRTCCloud, removeCallback, 2),
      OP(ILumoraRTCCloud, setENV, 6),
      OP(ILumoraRTCCloud, enterRoom, 8),
      OP(ILumoraRTCCloud, exitRoom, 9),
      OP(ILumoraRTCCloud, switchRole, 10),
      OP(ILumoraRTCCloud, setDefaultStreamRecvMode, 11),
      OP(ILumoraRTCCloud, startLocalPreview, 12),
      OP(ILumoraRTCCloud, updateLocalView, 13),
      OP(ILumoraRTCCloud, stopLocalPreview, 14),
      OP(ILumoraRTCCloud, muteLocalVideo, 15),
      OP(ILumoraRTCCloud, startRemoteView, 16),
      OP(ILumoraRTCCloud, updateRemoteView, 17),
      OP(ILumoraRTCCloud, stopRemoteView, 18),
      OP(ILumoraRTCCloud, stopAllRemoteView, 19),
      OP(ILumoraRTCCloud, muteRemoteVideoStream, 20),
      OP(ILumoraRTCCloud, muteAllRemoteVideoStreams, 21),
      OP(ILumoraRTCCloud, setVideoEncoderParam, 22),
      OP(ILumoraRTCCloud, setLocalRenderParams, 24),
      OP(ILumoraRTCCloud, enableSmallVideoStream, 28),
      OP(ILumoraRTCCloud, startMultiVideoRender, 31),
      OP(ILumoraRTCCloud, stopMultiVideoRender, 32),
      OP(ILumoraRTCCloud, startLocalAudio, 33),
      OP(ILumoraRTCCloud, stopLocalAudio, 34),
      OP(ILumoraRTCCloud, muteLocalAudio, 35),
      OP(ILumoraRTCCloud, muteRemoteAudio, 36),
      OP(ILumoraRTCCloud, muteAllRemoteAudio, 37),
      OP(ILumoraRTCCloud, enableAudioVolumeEvaluation, 43),
      OP(ILumoraRTCCloud, getDeviceManager, 51),
      OP(ILumoraRTCCloud, setBeautyStyle, 52),
      OP(ILumoraRTCCloud, setThinFaceLevel, 53),
      OP(ILumoraRTCCloud, setNarrowFaceLevel, 54),
      OP(ILumoraRTCCloud, setVShapedFaceLevel, 55),
      OP(ILumoraRTCCloud, setShortFaceLevel, 56),
      OP(ILumoraRTCCloud, setHairlineLevel, 58),
      OP(ILumoraRTCCloud, setNoseWingLevel, 59),
      OP(ILumoraRTCCloud, setBigEyeLevel, 60),
      OP(ILumoraRTCCloud, setLipstickLevel, 61),
      OP(ILumoraRTCCloud, setBlushLevel, 62),
      OP(ILumoraRTCCloud, setEnableBackgroundOps, 63),
      OP(ILumoraRTCCloud, setBackgroundOperation, 65),
      OP(ILumoraRTCCloud, checkMatrixSupport, 66),
      OP(ILumoraRTCCloud, startScreenCapture, 73),
      OP(ILumoraRTCCloud, stopScreenCapture, 74),
      OP(ILumoraRTCCloud, getScreenCaptureSources, 77),
      OP(ILumoraRTCCloud, selectScreenCaptureTarget, 78),
      OP(ILumoraRTCCloud, addExcludedShareWindow, 80),
      OP(ILumoraRTCCloud, removeExcludedShareWindow, 81),
      OP(ILumoraRTCCloud, setLocalVideoRenderCallback, 88),
      OP(ILumoraRTCCloud, setRemoteVideoRenderCallback, 89),
      OP(ILumoraRTCCloud, startSpeedTest, 93),
      OP(ILumoraRTCCloud, stopSpeedTest, 94),
  });
}

TEST(EngineInterfaceSlots, DeviceManagerAndItsListsSitAtTheirPositions) {
  ExpectPositions("ILumoraDeviceManager", {
      OP(ILumoraDeviceManager, getDevicesList, 1),
      OP(ILumoraDeviceManager, selectCurrentDevice, 2),
      OP(ILumoraDeviceManager, getCurrentDevice, 3),
      OP(ILumoraDeviceManager, startCameraDeviceTest, 8),
      OP(ILumoraDeviceManager, stopCameraDeviceTest, 10),
      OP(ILumoraDeviceManager, startMicDeviceTest, 11),
      OP(ILumoraDeviceManager, stopMicDeviceTest, 12),
      OP(ILumoraDeviceManager, startSpeakerDeviceTest, 13),
      OP(ILumoraDeviceManager, stopSpeakerDeviceTest, 14),
      OP(ILumoraDeviceManager, setCurrentDevice, 15),
  });
  ExpectPositions("ILumoraDeviceCollection", {
      OP(ILumoraDeviceCollection, getCount, 1),
      OP(ILumoraDeviceCollection, getDeviceName, 2),
      OP(ILumoraDeviceCollection, getDeviceId, 3),
      OP(ILumoraDeviceCollection, release, 4),
  });
  ExpectPositions("ILumoraDeviceInfo", {
      OP(ILumoraDeviceInfo, getDeviceName, 1),
      OP(ILumoraDeviceInfo, getDeviceId, 2),
      OP(ILumoraDeviceInfo, release, 3),
  });
  ExpectPositions("ILumoraScreenCaptureSourceList", {
      OP(ILumoraScreenCaptureSourceList, getCount, 1),
      OP(ILumoraScreenCaptureSourceList, getSourceInfo, 2),
      OP(ILumoraScreenCaptureSourceList, release, 3),
  });
}

// The add-on implements these two; the engine calls them by position.
TEST(EngineInterfaceSlots, CallbackOperationsSitAtTheirPositions) {
  using CB = ILumoraRTCCloudCallback;
  ExpectPositions("ILumoraRTCCloudCallback", {
      OP(CB, onError, 1),
      OP(CB, onWarning, 2),
      OP(CB, onEnterRoom, 3),
      OP(CB, onExitRoom, 4),
      OP(CB, onSwitchRole, 5),
      OP(CB, onRemoteUserEnterRoom, 9),
      OP(CB, onRemoteUserLeaveRoom, 10),
      OP(CB, onUserVideoAvailable, 11),
      OP(CB, onUserSubStreamAvailable, 12),
      OP(CB, onUserSubStreamMute, 13),
      OP(CB, onUserAudioAvailable, 16),
      OP(CB, onFirstVideoFrame, 17),
      OP(CB, onFirstAudioFrame, 18),
      OP(CB, onSendFirstLocalVideoFrame, 19),
      OP(CB, onSendFirstLocalAudioFrame, 20),
      OP(CB, onNetworkQuality, 21),
      Operation{"onStatistics(record)", 22,
                VtableEntry(static_cast<void (CB::*)(const LumoraStatistics*)>(&CB::onStatistics))},
      Operation{"onStatistics(text)", 23,
                VtableEntry(static_cast<void (CB::*)(const char*)>(&CB::onStatistics))},
      OP(CB, onConnectionLost, 27),
      OP(CB, onTryToReconnect, 28),
      OP(CB, onConnectionRecovery, 29),
      OP(CB, onSpeedTestResult, 31),
      OP(CB, onUserVoiceVolume, 34),
      OP(CB, onDeviceChange, 36),
      OP(CB, onTestMicVolume, 37),
      OP(CB, onTestSpeakerVolume, 38),
      OP(CB, onResolutionChange, 41),
      OP(CB, onScreenCaptureStarted, 52),
      OP(CB, onScreenCapturePaused, 53),
      OP(CB, onScreenCaptureResumed, 54),
      OP(CB, onScreenCaptureStoped, 55),
  });
  ExpectPositions("ILumoraVideoRenderCallback", {
      OP(ILumoraVideoRenderCallback, onRenderVideoFrame, 1),
  });
}

#undef OP

}  // namespace
