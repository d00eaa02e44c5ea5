// The JavaScript method table of LumoraRtcObjectWrap.
//
// The class has 70 methods in a fixed order; JavaScript sees them on the
// prototype in this order. Each line names its slot.
#include "LumoraRtcObjectWrap.h"

// Builds a new list on each call, in the form that node-addon-api's DefineClass accepts. Each
// entry ties a JavaScript name to a callback fixed at compile time: Method is instantiated with
// the member function, so calls to all the methods pass through that one wrapper. The member and
// the string are separate. A misspelled member does not compile, but a misspelled string does, and
// JavaScript then finds undefined under the expected name. SetFaceLevel has no entry because its
// extra parameters do not fit a callback; it is reached through slots 56 to 64.
std::vector<LumoraRtcObjectWrap::PropertyDescriptor> LumoraRtcObjectWrap::MethodTable() {
  using W = LumoraRtcObjectWrap;
  // The slot numbers are comments kept by hand, so an entry put in the middle shifts every number
  // after it, while one added at the end leaves them alone. Slots 31 to 36 are audio, 37 to 45
  // devices, 46 and 47 the speed test, 48 to 54 screen sharing and 55 to 67 beauty and background.
  // No attributes are given, so the node-addon-api default applies: the methods are read-only and
  // not enumerable, and script can neither replace them on the prototype by assignment nor list
  // them with Object.keys. The names are string literals, so the pointers kept in the descriptors
  // stay valid after the return.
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
      InstanceMethod<&W::Method<&W::startLocalAudio>>("startLocalAudio"),                         // 31
      InstanceMethod<&W::Method<&W::stopLocalAudio>>("stopLocalAudio"),                           // 32
      InstanceMethod<&W::Method<&W::muteLocalAudio>>("muteLocalAudio"),                           // 33
      InstanceMethod<&W::Method<&W::muteRemoteAudio>>("muteRemoteAudio"),                         // 34
      InstanceMethod<&W::Method<&W::muteAllRemoteAudio>>("muteAllRemoteAudio"),                   // 35
      InstanceMethod<&W::Method<&W::enableAudioVolumeEvaluation>>("enableAudioVolumeEvaluation"),  // 36
      InstanceMethod<&W::Method<&W::getDevicesList>>("getDevicesList"),                           // 37
      InstanceMethod<&W::Method<&W::getCurrentDevice>>("getCurrentDevice"),                       // 38
      InstanceMethod<&W::Method<&W::setCurrentDevice>>("setCurrentDevice"),                       // 39
      InstanceMethod<&W::Method<&W::startCameraDeviceTestView>>("startCameraDeviceTestView"),     // 40
      InstanceMethod<&W::Method<&W::stopCameraDeviceTest>>("stopCameraDeviceTest"),               // 41
      InstanceMethod<&W::Method<&W::startMicDeviceTest>>("startMicDeviceTest"),                   // 42
      InstanceMethod<&W::Method<&W::stopMicDeviceTest>>("stopMicDeviceTest"),                     // 43
      InstanceMethod<&W::Method<&W::startSpeakerDeviceTest>>("startSpeakerDeviceTest"),           // 44
      InstanceMethod<&W::Method<&W::stopSpeakerDeviceTest>>("stopSpeakerDeviceTest"),             // 45
      InstanceMethod<&W::Method<&W::startSpeedTest>>("startSpeedTest"),                           // 46
      InstanceMethod<&W::Method<&W::stopSpeedTest>>("stopSpeedTest"),                             // 47
      InstanceMethod<&W::Method<&W::getScreenCaptureSources>>("getScreenCaptureSources"),         // 48
      InstanceMethod<&W::Method<&W::selectScreenCaptureTarget>>("selectScreenCaptureTarget"),     // 49
      InstanceMethod<&W::Method<&W::startScreenCapture>>("startScreenCapture"),                   // 50
      InstanceMethod<&W::Method<&W::stopScreenCapture>>("stopScreenCapture"),                     // 51
      InstanceMethod<&W::Method<&W::addExcludedShareWindow>>("addExcludedShareWindow"),           // 52
      InstanceMethod<&W::Method<&W::removeExcludedShareWindow>>("removeExcludedShareWindow"),     // 53
      InstanceMethod<&W::Method<&W::removeAllExcludedShareWindows>>("removeAllExcludedShareWindows"),  // 54
      InstanceMethod<&W::Method<&W::setBeautyStyle>>("setBeautyStyle"),                           // 55
      InstanceMethod<&W::Method<&W::setThinFaceLevel>>("setThinFaceLevel"),                       // 56
      InstanceMethod<&W::Method<&W::setNarrowFaceLevel>>("setNarrowFaceLevel"),                   // 57
      InstanceMethod<&W::Method<&W::setVShapedFaceLevel>>("setVShapedFaceLevel"),                 // 58
      InstanceMethod<&W::Method<&W::setShortFaceLevel>>("setShortFaceLevel"),                     // 59
      InstanceMethod<&W::Method<&W::setHairlineLevel>>("setHairlineLevel"),                       // 60
      InstanceMethod<&W::Method<&W::setNoseWingLevel>>("setNoseWingLevel"),                       // 61
      InstanceMethod<&W::Method<&W::setBigEyeLevel>>("setBigEyeLevel"),                           // 62
      InstanceMethod<&W::Method<&W::setLipstickLevel>>("setLipstickLevel"),                       // 63
      InstanceMethod<&W::Method<&W::setBlushLevel>>("setBlushLevel"),                             // 64
      InstanceMethod<&W::Method<&W::setBackgroundOperation>>("setBackgroundOperation"),           // 65
      InstanceMethod<&W::Method<&W::setEnableBackgroundOps>>("setEnableBackgroundOps"),           // 66
      InstanceMethod<&W::Method<&W::checkMatrixSupport>>("checkMatrixSupport"),                   // 67
      InstanceMethod<&W::Method<&W::setLogDirPath>>("setLogDirPath"),                             // 68
      InstanceMethod<&W::Method<&W::setLogLevel>>("setLogLevel"),                                 // 69
      InstanceMethod<&W::Method<&W::setConsoleEnabled>>("setConsoleEnabled"),                     // 70
  };
}
