'use strict';
// The room, role, video and stream methods: what each passes to the engine
// (every field of the records it builds) and the line it writes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, engine, control, useTempCwd } = require('./support/harness');
const { addonLog } = require('./support/addon_log');

useTempCwd();
const { LumoraRtcObjectWrap } = loadAddon();
const obj = new LumoraRtcObjectWrap();
const log = addonLog(obj, 'info');

const ENTER_DEFAULTS = {
  sdkAppId: null, userId: null, userSig: null, appKey: null, role: 1, roomId: null, timeoutSec: 20,
  businessInfo: null, recordMode: 0, streamMode: 0, serverUrl: null, enableDebug: false,
};
const enterRecord = (fields) => ({ ...ENTER_DEFAULTS, ...fields });
const encoder = (r, m, fps, br, min, max, adj) => ({
  videoResolution: r, resMode: m, videoFps: fps, videoBitrate: br, minVideoBitrate: min, maxVideoBitrate: max,
  enableAdjustRes: adj,
});

// [method, JS arguments, engine calls [name, args], log messages]
const TABLE = [
  ['setENV', ['test'], [['setENV', ['test']]], ['setENV env:test']],
  ['enterRoom', ['app', 'user', 'sig', 'key', 'room', 30, 'biz', 'url', 7],
    [['enterRoom', [enterRecord({ sdkAppId: 'app', userId: 'user', userSig: 'sig', appKey: 'key', roomId: 'room',
      timeoutSec: 30, businessInfo: 'biz', serverUrl: 'url' }), 0]]],
    ['enterRoom sdkAppId:app, userId:user, roomId:room']],
  // fewer arguments: missing texts arrive as "undefined", a missing timeout as 0
  ['enterRoom', ['a', 'u'],
    [['enterRoom', [enterRecord({ sdkAppId: 'a', userId: 'u', userSig: 'undefined', appKey: 'undefined',
      roomId: 'undefined', timeoutSec: 0, businessInfo: 'undefined', serverUrl: 'undefined' }), 0]]],
    ['enterRoom sdkAppId:a, userId:u, roomId:undefined']],
  ['exitRoom', [], [['exitRoom', []]], ['exitRoom !']],
  ['switchRole', [21], [['switchRole', [21]]], ['switchRole role:21']],
  ['switchRole', [2 ** 32 + 20], [['switchRole', [20]]], ['switchRole role:20']],
  ['setDefaultStreamRecvMode', [true, false], [['setDefaultStreamRecvMode', [true, false]]],
    ['setDefaultStreamRecvMode autoRecvAudio:true, autoRecvVideo:false']],
  ['startLocalPreview', [77], [['startLocalPreview', [77]]], ['startLocalPreview view:77', 'startLocalPreview view:77 end']],
  ['updateLocalView', [78], [['updateLocalView', [78]]], ['updateLocalView rendView:78']],
  // two lines around the engine call
  ['stopLocalPreview', [], [['stopLocalPreview', []]], ['stopLocalPreview !', 'stopLocalPreview end!']],
  ['muteLocalVideo', [1], [['muteLocalVideo', [true]]], ['muteLocalVideo mute:true']],
  ['startRemoteView', ['\u7528\u6237', 1, -5], [['startRemoteView', ['\u7528\u6237', 1, -5]]],
    ['startRemoteView user_id:\u7528\u6237, stream_type:1, rend_view:-5']],
  ['updateRemoteView', ['u', 2, 9], [['updateRemoteView', ['u', 2, 9]]], ['updateRemoteView user_id:u, stream_type:2, rend_view:9']],
  ['stopRemoteView', ['u', 0], [['stopRemoteView', ['u', 0]]], ['stopRemoteView user_id:u, stream_type:0']],
  ['stopAllRemoteView', [], [['stopAllRemoteView', []]], ['stopAllRemoteView !']],
  ['muteRemoteVideoStream', ['u', 0], [['muteRemoteVideoStream', ['u', false]]], ['muteRemoteVideoStream user_id:u, mute:false']],
  ['muteAllRemoteVideoStreams', [true], [['muteAllRemoteVideoStreams', [true]]], ['muteAllRemoteVideoStreams mute:true']],
  ['setVideoEncoderParam', [114, 1, 30, 1200, 800, 1500, true],
    [['setVideoEncoderParam', [encoder(114, 1, 30, 1200, 800, 1500, true)]]], ['setVideoEncoderParam !']],
  ['setVideoEncoderParam', [-1, -2, -1, 2 ** 32 + 3, '7', 1.9, 'x'],
    [['setVideoEncoderParam', [encoder(-1, -2, 4294967295, 3, 7, 1, true)]]], ['setVideoEncoderParam !']],
  ['setLocalRenderParams', [90, 1, 2], [['setLocalRenderParams', [{ rotation: 90, fill_mode: 1, mirror_type: 2 }]]],
    ['setLocalRenderParams rotation:90, fill_mode:1,mirror_type:2']],
  ['enableSmallVideoStream', [false, 108, 0, 15, 550, 200, 550, false],
    [['enableSmallVideoStream', [false, encoder(108, 0, 15, 550, 200, 550, false)]]], ['enableSmallVideoStream enable:false']],
  // true alone: a record of zeros, not the engine's defaults
  ['enableSmallVideoStream', [true], [['enableSmallVideoStream', [true, encoder(0, 0, 0, 0, 0, 0, false)]]],
    ['enableSmallVideoStream enable:true']],
  ['startMultiVideoRender', ['u', 1, 3], [['startMultiVideoRender', ['u', 1, 3]]],
    ['startMultiVideoRender user_id:u, stream_type:1, rend_view:3']],
  ['stopMultiVideoRender', ['u', 1, 3], [['stopMultiVideoRender', ['u', 1, 3]]],
    ['stopMultiVideoRender user_id:u, stream_type:1, rend_view:3']],
  ['stopMultiVideoRender', [], [['stopMultiVideoRender', ['undefined', 0, 0]]],
    ['stopMultiVideoRender user_id:undefined, stream_type:0, rend_view:0']],
];

test('each method converts its arguments, writes its line and calls its engine operation', () => {
  for (const [method, args, calls, lines] of TABLE) {
    const what = `${method}(${args.map(String).join(', ')})`;
    engine.clearCalls();
    log.mark();
    assert.equal(obj[method](...args), undefined, what);
    assert.deepEqual(engine.calls().map((c) => [c.name, c.args]), calls, what);
    assert.deepEqual(log.messages(), lines, what);
  }
});

test('getSdkVersion gives the engine text with an instance and "1.1.2" without, writing nothing', () => {
  log.mark();
  assert.equal(obj.getSdkVersion(), '9.4.0.1');
  control.setReturn('getSDKVersion', null);
  assert.equal(obj.getSdkVersion(), '');
  control.setReturn('getSDKVersion', '2.0');
  assert.equal(obj.getSdkVersion(), '2.0');
  assert.deepEqual(log.messages(), []);
});

test('a conversion that throws leaves its exception and reaches no engine', () => {
  engine.clearCalls();
  assert.throws(() => obj.switchRole(Symbol('s')), TypeError);
  assert.throws(() => obj.enterRoom('a', { toString() { throw new Error('boom'); } }), /boom/);
  assert.throws(() => obj.startLocalPreview(Symbol('v')), TypeError);
  assert.deepEqual(engine.calls(), []);
});

test('the view lock lets a conversion call a view method again on the same thread', () => {
  engine.clearCalls();
  const view = { valueOf() { obj.startRemoteView('inner', 0, 5); return 6; } };
  obj.startLocalPreview(view);
  obj.updateRemoteView('outer', 0, { valueOf() { obj.startLocalPreview(8); return 9; } });
  assert.deepEqual(engine.calls().map((c) => [c.name, c.args]), [
    ['startRemoteView', ['inner', 0, 5]], ['startLocalPreview', [6]],
    ['startLocalPreview', [8]], ['updateRemoteView', ['outer', 0, 9]],
  ]);
});

test('a conversion that destroys the engine leaves the method with nothing to call', () => {
  const other = new LumoraRtcObjectWrap();
  engine.clearCalls();
  other.switchRole({ valueOf() { other.destroy(); return 1; } });
  assert.deepEqual(engine.calls().map((c) => c.name), ['removeCallback', 'destroyLumoraRTCShareInstance']);
  new LumoraRtcObjectWrap();  // an instance again for the tests after this one
});

test('without an engine instance nothing is called and nothing written, but for the two stated lines', () => {
  const probeObj = new LumoraRtcObjectWrap();
  probeObj.destroy();
  engine.clearCalls();
  log.mark();
  for (const [method, args] of TABLE) obj[method](...args);
  assert.equal(obj.getSdkVersion(), '1.1.2');
  assert.deepEqual(engine.calls(), []);
  // startLocalPreview takes the view lock, converts and logs before it looks
  // for the instance; startRemoteView looks first.
  assert.deepEqual(log.entries(), [
    { level: 'info', message: 'startLocalPreview view:77' },
    { level: 'error', message: 'startLocalPreview instance_rtc_ is null!' },
  ]);
});
