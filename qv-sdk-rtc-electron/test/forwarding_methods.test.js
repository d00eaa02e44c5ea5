'use strict';
// Audio, device, speed-test, screen-sharing, beauty and background methods:
// what each one hands the engine, what it returns and the lines it writes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon, engine, control, useTempCwd } = require('./support/harness');
const { logReader } = require('./support/log_reader');

const dir = useTempCwd();
const { LumoraRtcObjectWrap } = loadAddon();
const obj = new LumoraRtcObjectWrap();
obj.setLogLevel('info');
obj.setLogDirPath(dir);
const log = logReader(dir);

const f32 = Math.fround;
const ENCODER_DEFAULTS = {
  videoResolution: 108, resMode: 0, videoFps: 15, videoBitrate: 550,
  minVideoBitrate: 200, maxVideoBitrate: 550, enableAdjustRes: false,
};
const NO_PICTURE = { buffer: null, length: 0, width: 0, height: 0 };
const speakerFile = path.join(fs.realpathSync(process.env.QV_ADDON_DIR), 'testspeak.wav');

// [method, args, engine calls as [name, args], result, log lines]
const M = 'ILumoraDeviceManager::';
const TABLE = [
  ['startLocalAudio', [7, 8], [['startLocalAudio', [2]]], undefined, ['startLocalAudio']],
  ['stopLocalAudio', [], [['stopLocalAudio', []]], undefined, ['stopLocalAudio ']],
  ['muteLocalAudio', [true], [['muteLocalAudio', [true]]], undefined, ['muteLocalAudio mute:true']],
  ['muteRemoteAudio', ['user-1', 1], [['muteRemoteAudio', ['user-1', true]]], undefined,
    ['muteRemoteAudio user_id:user-1, mute:true']],
  ['muteRemoteAudio', [], [['muteRemoteAudio', ['undefined', false]]], undefined,
    ['muteRemoteAudio user_id:undefined, mute:false']],
  ['muteAllRemoteAudio', [0], [['muteAllRemoteAudio', [false]]], undefined, ['muteAllRemoteAudio mute:false']],
  ['enableAudioVolumeEvaluation', [300], [['enableAudioVolumeEvaluation', [300]]], undefined,
    ['enableAudioVolumeEvaluation interval:300']],
  ['enableAudioVolumeEvaluation', [2 ** 32 + 7], [['enableAudioVolumeEvaluation', [7]]], undefined,
    ['enableAudioVolumeEvaluation interval:7']],
  ['getDevicesList', [1],
    [['getDeviceManager', []], [M + 'getDevicesList', [1]], ['ILumoraDeviceCollection::getCount', []],
      ['ILumoraDeviceCollection::getDeviceName', [0]], ['ILumoraDeviceCollection::getDeviceId', [0]],
      ['ILumoraDeviceCollection::getCount', []], ['ILumoraDeviceCollection::release', []]],
    '[{"deviceId": "mic-1", "deviceName": "Mic"}]', ['getDevicesList !']],
  ['getCurrentDevice', [2],
    [['getDeviceManager', []], [M + 'getCurrentDevice', [2]], ['ILumoraDeviceInfo::getDeviceName', []],
      ['ILumoraDeviceInfo::getDeviceId', []], ['ILumoraDeviceInfo::release', []]],
    '{"deviceId": "spk-1", "deviceName": "Speaker"}', ['getCurrentDevice !']],
  // two fetches of the manager: set, then select
  ['setCurrentDevice', [1, 'mic-2'],
    [['getDeviceManager', []], [M + 'setCurrentDevice', [1, 'mic-2']],
      ['getDeviceManager', []], [M + 'selectCurrentDevice', [1, 'mic-2']]],
    undefined, ['setCurrentDevice device_id:mic-2']],
  ['startCameraDeviceTestView', [77], [['getDeviceManager', []], [M + 'startCameraDeviceTest', [77]]], 11,
    ['startCameraDeviceTestView view:77']],
  ['stopCameraDeviceTest', [], [['getDeviceManager', []], [M + 'stopCameraDeviceTest', []]], 12,
    ['stopCameraDeviceTest ']],
  // the interval the caller gives is not read: always 200
  ['startMicDeviceTest', [500, true], [['getDeviceManager', []], [M + 'startMicDeviceTest', [200, true]]], -13,
    ['startMicDeviceTest play_back:true']],
  ['stopMicDeviceTest', [], [['getDeviceManager', []], [M + 'stopMicDeviceTest', []]], 14, ['stopMicDeviceTest ']],
  ['startSpeakerDeviceTest', [], [['getDeviceManager', []], [M + 'startSpeakerDeviceTest', [speakerFile]]], 15,
    ['startSpeakerDeviceTest ']],
  ['stopSpeakerDeviceTest', [], [['getDeviceManager', []], [M + 'stopSpeakerDeviceTest', []]], 16,
    ['stopSpeakerDeviceTest ']],
  // "win" sits between the fourth and the fifth text
  ['startSpeedTest', ['app', 'user', 'sig', 'room', 'https://u', 10, 20.9],
    [['startSpeedTest', [{ sdkAppId: 'app', userId: 'user', userSig: 'sig', roomId: 'room', platform: 'win',
      serverUrl: 'https://u', expectedUpBandwidth: 10, expectedDownBandwidth: 20 }]]],
    undefined, ['startSpeedTest ']],
  ['stopSpeedTest', [], [['stopSpeedTest', []]], undefined, ['stopSpeedTest ']],
  ['getScreenCaptureSources', [320, 180, 32, 32],
    [['getScreenCaptureSources', [{ cx: 320, cy: 180 }, { cx: 32, cy: 32 }]],
      ['ILumoraScreenCaptureSourceList::getCount', []], ['ILumoraScreenCaptureSourceList::getSourceInfo', [0]],
      ['ILumoraScreenCaptureSourceList::getCount', []], ['ILumoraScreenCaptureSourceList::release', []]],
    [{ sourceName: 'Desktop', sourceId: 3, sourceType: 1, thumbBase64: '', iconBase64: '' }],
    ['getScreenCaptureSources thum_cx:320,thum_cy:180,icon_cx:32,icon_cy:32', 'end']],
  // the rectangle is x, y, x + w, y + h; highlight and capturesCursor change places
  ['selectScreenCaptureTarget', [5, 1, true, false, 10, 20, 300, 200],
    [['selectScreenCaptureTarget', [
      { type: 1, id: 5, name: null, thumbnail: NO_PICTURE, icon: NO_PICTURE, isMinimizeWindow: false, isMainScreen: false },
      { left: 10, top: 20, right: 310, bottom: 220 },
      { capturesCursor: false, highlight: true, enableCaptureChildWindow: true, highlightColor: 0, highlightWidth: 0,
        enableCaptureSubWindow: false }]]],
    undefined,
    ['selectScreenCaptureTarget sourceId:5,sourceType:1,highlight:true,capturesCursor:false,x:10,y:20,w:300,h:200']],
  ['selectScreenCaptureTarget', [1, 0, false, true, 2 ** 31 - 1, -5, 1, -10],
    [['selectScreenCaptureTarget', [
      { type: 0, id: 1, name: null, thumbnail: NO_PICTURE, icon: NO_PICTURE, isMinimizeWindow: false, isMainScreen: false },
      { left: 2 ** 31 - 1, top: -5, right: -(2 ** 31), bottom: -15 },
      { capturesCursor: true, highlight: false, enableCaptureChildWindow: true, highlightColor: 0, highlightWidth: 0,
        enableCaptureSubWindow: false }]]],
    undefined,
    ['selectScreenCaptureTarget sourceId:1,sourceType:0,highlight:false,capturesCursor:true,x:2147483647,y:-5,w:1,h:-10']],
  ['startScreenCapture', [99], [['startScreenCapture', [99, 2, ENCODER_DEFAULTS]]], undefined,
    ['startScreenCapture rendHwnd:99']],
  ['stopScreenCapture', [4], [['stopScreenCapture', [0]]], undefined, ['stopScreenCapture !']],
  ['addExcludedShareWindow', [12], [['addExcludedShareWindow', [12]]], undefined, ['addExcludedShareWindow hwnd:12!']],
  ['removeExcludedShareWindow', ['13'], [['removeExcludedShareWindow', [13]]], undefined,
    ['removeExcludedShareWindow hwnd:13!']],
  // no engine call: the windows added before stay excluded
  ['removeAllExcludedShareWindows', [], [], undefined, ['removeAllExcludedShareWindows !']],
  ['setBeautyStyle', [1, 0.5, 0.25, 0.1], [['setBeautyStyle', [1, 0.5, 0.25, f32(0.1)]]], undefined,
    ['setBeautyStyle style:1,beautyLevel:0.5,whitenessLevel:0.25,ruddinessLevel:0.1']],
  ['setBeautyStyle', [2], [['setBeautyStyle', [2, NaN, NaN, NaN]]], undefined,
    ['setBeautyStyle style:2,beautyLevel:nan,whitenessLevel:nan,ruddinessLevel:nan']],
  ...['setThinFaceLevel', 'setNarrowFaceLevel', 'setVShapedFaceLevel', 'setShortFaceLevel', 'setHairlineLevel',
    'setNoseWingLevel', 'setBigEyeLevel', 'setLipstickLevel', 'setBlushLevel']
    .map((m) => [m, [0.5], [[m, [0.5]]], undefined, [`${m} style:0.5`]]),
  ['setThinFaceLevel', ['0.25'], [['setThinFaceLevel', [0.25]]], undefined, ['setThinFaceLevel style:0.25']],
  ['setBlushLevel', [0.3], [['setBlushLevel', [f32(0.3)]]], undefined, ['setBlushLevel style:0.3']],
  ['setBigEyeLevel', ['wide'], [['setBigEyeLevel', [NaN]]], undefined, ['setBigEyeLevel style:nan']],
  ['setBackgroundOperation', [2, '/img/bg.png'], [['setBackgroundOperation', [2, '/img/bg.png']]], undefined,
    ['setBackgroundOperation type:2,image_path:/img/bg.png']],
  ['setBackgroundOperation', [1], [['setBackgroundOperation', [1, 'undefined']]], undefined,
    ['setBackgroundOperation type:1,image_path:undefined']],
  ['setEnableBackgroundOps', [1], [['setEnableBackgroundOps', [true]]], undefined, ['setEnableBackgroundOps enable:true']],
  ['checkMatrixSupport', [], [['checkMatrixSupport', []]], true, ['checkMatrixSupport ', 'checkMatrixSupport ret: true']],
];

function arrange() {
  engine.reset();
  control.setDevices(1, [{ deviceName: 'Mic', deviceId: 'mic-1' }]);
  control.setCurrentDevice(2, { deviceName: 'Speaker', deviceId: 'spk-1' });
  control.setScreenCaptureSources([{ type: 1, id: 3, name: 'Desktop' }]);
  const answers = { startCameraDeviceTest: 11, stopCameraDeviceTest: 12, startMicDeviceTest: -13,
    stopMicDeviceTest: 14, startSpeakerDeviceTest: 15, stopSpeakerDeviceTest: 16 };
  for (const [op, value] of Object.entries(answers)) control.setReturn(op, value);
}

test('each method converts, logs once, forwards and returns as its row says', () => {
  for (const [method, args, calls, result, lines] of TABLE) {
    arrange();
    log.mark();
    const got = obj[method](...args);
    const what = `${method}(${args.map(String).join(', ')})`;
    assert.deepEqual(got, result, what);
    assert.deepEqual(engine.calls().map((c) => [c.name, c.args]), calls, what);
    assert.deepEqual(log.since(), lines.map((message) => ({ level: 'info', message })), what);
  }
});

test('checkMatrixSupport returns what the engine answers', () => {
  arrange();
  control.setReturn('checkMatrixSupport', false);
  log.mark();
  assert.equal(obj.checkMatrixSupport(), false);
  assert.deepEqual(log.messages(), ['checkMatrixSupport ', 'checkMatrixSupport ret: false']);
});

test('a path holding a NUL is refused, not cut', () => {
  arrange();
  log.mark();
  assert.equal(obj.setBackgroundOperation(1, '/img/a.png\0.exe'), undefined);
  assert.deepEqual(engine.calls(), []);
  assert.deepEqual(log.since().map((l) => l.level), ['error']);
});

test('a conversion that throws leaves the exception and calls nothing', () => {
  const hostile = { valueOf() { throw new Error('no number'); }, toString() { throw new Error('no text'); } };
  for (const [method, args] of [['muteRemoteAudio', [hostile, true]], ['setBeautyStyle', [1, hostile]],
    ['getScreenCaptureSources', [hostile]], ['selectScreenCaptureTarget', [1, 2, true, true, hostile]],
    ['startSpeedTest', ['a', hostile]], ['getDevicesList', [hostile]]]) {
    arrange();
    assert.throws(() => obj[method](...args), /no (number|text)/, method);
    assert.deepEqual(engine.calls(), [], method);
  }
});

test('without an engine instance nothing is called or logged; value methods give their empty results', () => {
  const gone = new LumoraRtcObjectWrap();
  gone.destroy();
  const EMPTY = {
    getDevicesList: undefined, getCurrentDevice: undefined, startCameraDeviceTestView: 0, stopCameraDeviceTest: 0,
    startMicDeviceTest: 0, stopMicDeviceTest: 0, startSpeakerDeviceTest: 0, stopSpeakerDeviceTest: 0,
    getScreenCaptureSources: undefined, checkMatrixSupport: false,
  };
  log.mark();
  engine.clearCalls();
  for (const [method, args] of TABLE) {
    assert.deepEqual(gone[method](...args), method in EMPTY ? EMPTY[method] : undefined, method);
  }
  assert.deepEqual(engine.calls(), []);
  assert.deepEqual(log.since(), []);
  // Nor is any argument converted: no user code runs.
  let conversions = 0;
  const watched = { valueOf() { ++conversions; return 1; }, toString() { ++conversions; return 'x'; } };
  for (const [method] of TABLE) gone[method](watched, watched, watched, watched, watched, watched, watched, watched);
  assert.equal(conversions, 0);
});
