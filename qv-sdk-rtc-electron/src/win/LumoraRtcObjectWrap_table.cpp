// The JavaScript method table of LumoraRtcObjectWrap.
//
// The class has 70 methods in a fixed order; JavaScript sees them on the
// prototype in this order. Each line names its slot; a slot whose method is
// not built yet is kept as a comment in its place, so that adding it keeps
// the order.
#include "LumoraRtcObjectWrap.h"

std::vector<LumoraRtcObjectWrap::PropertyDescriptor> LumoraRtcObjectWrap::MethodTable() {
  using W = LumoraRtcObjectWrap;
  return {
      InstanceMethod<&W::Method<&W::setENV>>("setENV"),                                           // 1
      InstanceMethod<&W::Method<&W::destroy>>("destroy"),                                         // 2
      InstanceMethod<&W::Method<&W::setCallback>>("setCallback"),                                 // 3
      InstanceMethod<&W::Method<&W::removeCallback>>("removeCallback"),                           // 4
      InstanceMethod<&W::Method<&W::getSdkVersion>>("getSdkVersion"),                             // 5
      InstanceMethod<&W::Method<&W::enterRoom>>("enterRoom"),                                     // 6
      InstanceMethod<&W::Method<&W::exitRoom>>("exitRoom"),                                       // 7
      InstanceMethod<&W::Method<&W::switchRole>>("switchRole"),                                   // 8
      InstanceMethod<&W::Method<&W::setDefaultStreamRecvMode>>("setDefaultStreamRecvMode"),       // 9
      InstanceMethod<&W::Method<&W::startLocalPreview>>("startLocalPreview"),                     // 10
      InstanceMethod<&W::Method<&W::updateLocalView>>("updateLocalView"),                         // 11
      InstanceMethod<&W::Method<&W::stopLocalPreview>>("stopLocalPreview"),                       // 12
      InstanceMethod<&W::Method<&W::muteLocalVideo>>("muteLocalVideo"),                           // 13
      InstanceMethod<&W::Method<&W::startRemoteView>>("startRemoteView"),                         // 14
      InstanceMethod<&W::Method<&W::updateRemoteView>>("updateRemoteView"),                       // 15
      InstanceMethod<&W::Method<&W::stopRemoteView>>("stopRemoteView"),                           // 16
      InstanceMethod<&W::Method<&W::stopAllRemoteView>>("stopAllRemoteView"),                     // 17
      InstanceMethod<&W::Method<&W::muteRemoteVideoStream>>("muteRemoteVideoStream"),             // 18
      InstanceMethod<&W::Method<&W::muteAllRemoteVideoStreams>>("muteAllRemoteVideoStreams"),     // 19
      InstanceMethod<&W::Method<&W::setVideoEncoderParam>>("setVideoEncoderParam"),               // 20
      InstanceMethod<&W::Method<&W::setLocalRenderParams>>("setLocalRenderParams"),               // 21
      InstanceMethod<&W::Method<&W::enableSmallVideoStream>>("enableSmallVideoStream"),           // 22
      InstanceMethod<&W::Method<&W::startMultiVideoRender>>("startMultiVideoRender"),             // 23
      InstanceMethod<&W::Method<&W::stopMultiVideoRender>>("stopMultiVideoRender"),               // 24
      InstanceMethod<&W::Method<&W::setWindowPos>>("setWindowPos"),                               // 25
      InstanceMethod<&W::Method<&W::createVideoRenderView>>("createVideoRenderView"),             // 26
      InstanceMethod<&W::Method<&W::deleteVideoRenderView>>("deleteVideoRenderView"),             // 27
      InstanceMethod<&W::Method<&W::setLocalVideoRenderCallback>>("setLocalVideoRenderCallback"),     // 28
      InstanceMethod<&W::Method<&W::setRemoteVideoRenderCallback>>("setRemoteVideoRenderCallback"),   // 29
      InstanceMethod<&W::Method<&W::setViewLayerConfig>>("setViewLayerConfig"),                   // 30
      // Audio, device and speed-test methods:
      // 31 startLocalAudio
      // 32 stopLocalAudio
      // 33 muteLocalAudio
      // 34 muteRemoteAudio
      // 35 muteAllRemoteAudio
      // 36 enableAudioVolumeEvaluation
      // 37 getDevicesList
      // 38 getCurrentDevice
      // 39 setCurrentDevice
      // 40 startCameraDeviceTestView
      // 41 stopCameraDeviceTest
      // 42 startMicDeviceTest
      // 43 stopMicDeviceTest
      // 44 startSpeakerDeviceTest
      // 45 stopSpeakerDeviceTest
      // 46 startSpeedTest
      // 47 stopSpeedTest
      // Screen sharing:
      // 48 getScreenCaptureSources
      // 49 selectScreenCaptureTarget
      // 50 startScreenCapture
      // 51 stopScreenCapture
      // 52 addExcludedShareWindow
      // 53 removeExcludedShareWindow
      // 54 removeAllExcludedShareWindows
      // Beauty and background:
      // 55 setBeautyStyle
      // 56 setThinFaceLevel
      // 57 setNarrowFaceLevel
      // 58 setVShapedFaceLevel
      // 59 setShortFaceLevel
      // 60 setHairlineLevel
      // 61 setNoseWingLevel
      // 62 setBigEyeLevel
      // 63 setLipstickLevel
      // 64 setBlushLevel
      // 65 setBackgroundOperation
      // 66 setEnableBackgroundOps
      // 67 checkMatrixSupport
      InstanceMethod<&W::Method<&W::setLogDirPath>>("setLogDirPath"),                             // 68
      InstanceMethod<&W::Method<&W::setLogLevel>>("setLogLevel"),                                 // 69
      InstanceMethod<&W::Method<&W::setConsoleEnabled>>("setConsoleEnabled"),                     // 70
  };
}
