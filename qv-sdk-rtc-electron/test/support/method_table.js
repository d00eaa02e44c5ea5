'use strict';
// The class's method table: every method in the order the class defines
// them, and the twelve that return a value (the rest return undefined).
const METHOD_TABLE = [
  'setENV', 'destroy', 'setCallback', 'removeCallback', 'getSdkVersion',
  'enterRoom', 'exitRoom', 'switchRole', 'setDefaultStreamRecvMode',
  'startLocalPreview', 'updateLocalView', 'stopLocalPreview', 'muteLocalVideo',
  'startRemoteView', 'updateRemoteView', 'stopRemoteView', 'stopAllRemoteView',
  'muteRemoteVideoStream', 'muteAllRemoteVideoStreams', 'setVideoEncoderParam',
  'setLocalRenderParams', 'enableSmallVideoStream', 'startMultiVideoRender', 'stopMultiVideoRender',
  'setWindowPos', 'createVideoRenderView', 'deleteVideoRenderView',
  'setLocalVideoRenderCallback', 'setRemoteVideoRenderCallback', 'setViewLayerConfig',
  'startLocalAudio', 'stopLocalAudio', 'muteLocalAudio', 'muteRemoteAudio', 'muteAllRemoteAudio',
  'enableAudioVolumeEvaluation', 'getDevicesList', 'getCurrentDevice', 'setCurrentDevice',
  'startCameraDeviceTestView', 'stopCameraDeviceTest', 'startMicDeviceTest', 'stopMicDeviceTest',
  'startSpeakerDeviceTest', 'stopSpeakerDeviceTest', 'startSpeedTest', 'stopSpeedTest',
  'getScreenCaptureSources', 'selectScreenCaptureTarget', 'startScreenCapture', 'stopScreenCapture',
  'addExcludedShareWindow', 'removeExcludedShareWindow', 'removeAllExcludedShareWindows',
  'setBeautyStyle', 'setThinFaceLevel', 'setNarrowFaceLevel', 'setVShapedFaceLevel', 'setShortFaceLevel',
  'setHairlineLevel', 'setNoseWingLevel', 'setBigEyeLevel', 'setLipstickLevel', 'setBlushLevel',
  'setBackgroundOperation', 'setEnableBackgroundOps', 'checkMatrixSupport',
  'setLogDirPath', 'setLogLevel', 'setConsoleEnabled',
];

const VALUE_METHODS = new Set([
  'getSdkVersion', 'createVideoRenderView', 'getDevicesList', 'getCurrentDevice',
  'startCameraDeviceTestView', 'stopCameraDeviceTest', 'startMicDeviceTest', 'stopMicDeviceTest',
  'startSpeakerDeviceTest', 'stopSpeakerDeviceTest', 'getScreenCaptureSources', 'checkMatrixSupport',
]);

module.exports = { METHOD_TABLE, VALUE_METHODS };
