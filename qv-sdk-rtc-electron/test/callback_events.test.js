'use strict';
// Every sending operation of the callback object and the exact nine
// arguments its event gives the JavaScript callback.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, engine, collector, useTempCwd } = require('./support/harness');
const { waitFor, settle } = require('./support/wait');

useTempCwd();
const { LumoraRtcObjectWrap } = loadAddon();
const U32_MAX = 4294967295;

// [operation (name or slot), arguments, expected event without seq]
const TABLE = [
  ['onError', [-1301, 'camera failed', 7], ['onError', -1301, 0, 0, 0, 0, 'camera failed', '']],
  ['onError', [5, null, 0], ['onError', 5, 0, 0, 0, 0, '', '']],
  ['onWarning', [1103, 'slow', 0], ['onWarning', 1103, 0, 0, 0, 0, 'slow', '']],
  ['onEnterRoom', [2147483647], ['onEnterRoom', 2147483647, 0, 0, 0, 0, '', '']],
  ['onExitRoom', [-2147483648], ['onExitRoom', -2147483648, 0, 0, 0, 0, '', '']],
  ['onSwitchRole', [3, 'role changed'], ['onSwitchRole', 3, 0, 0, 0, 0, 'role changed', '']],
  ['onRemoteUserEnterRoom', ['\u7528\u6237-1'], ['onRemoteUserEnterRoom', 0, 0, 0, 0, 0, '\u7528\u6237-1', '']],
  ['onRemoteUserLeaveRoom', ['u2', 4], ['onRemoteUserLeaveRoom', 4, 0, 0, 0, 0, 'u2', '']],
  ['onUserVideoAvailable', [null, true], ['onUserVideoAvailable', 1, 0, 0, 0, 0, '', '']],
  ['onUserVideoAvailable', ['u', false], ['onUserVideoAvailable', 0, 0, 0, 0, 0, 'u', '']],
  ['onUserSubStreamAvailable', ['u', true], ['onUserSubStreamAvailable', 1, 0, 0, 0, 0, 'u', '']],
  ['onUserSubStreamMute', ['u', true], ['onUserSubStreamMute', 1, 0, 0, 0, 0, 'u', '']],
  ['onUserAudioAvailable', ['u', true], ['onUserAudioAvailable', 1, 0, 0, 0, 0, 'u', '']],
  ['onFirstVideoFrame', ['u', 2, 1280, 720], ['onFirstVideoFrame', 2, 1280, 720, 0, 0, 'u', '']],
  ['onFirstAudioFrame', ['u'], ['onFirstAudioFrame', 0, 0, 0, 0, 0, 'u', '']],
  ['onSendFirstLocalVideoFrame', [1], ['onSendFirstLocalVideoFrame', 1, 0, 0, 0, 0, '', '']],
  ['onSendFirstLocalAudioFrame', [], ['onSendFirstLocalAudioFrame', 0, 0, 0, 0, 0, '', '']],
  ['onNetworkQuality', [{ userId: 'a', quality: 3 }, [{ userId: 'b', quality: 2 }]],
    ['onNetworkQuality', 0, 0, 0, 0, 0,
      '{"localQuality": {"quality": 3, "userId": "a"}, "remoteQuality": [{"quality": 2, "userId": "b"}]}', '']],
  ['onNetworkQuality', [{ userId: 'me', quality: 1 }, []],
    ['onNetworkQuality', 0, 0, 0, 0, 0, '{"localQuality": {"quality": 1, "userId": "me"}, "remoteQuality": []}', '']],
  ['onNetworkQuality', [{ userId: null, quality: 0 }, null],
    ['onNetworkQuality', 0, 0, 0, 0, 0, '{"localQuality": {"quality": 0, "userId": ""}, "remoteQuality": []}', '']],
  ['onNetworkQuality', [{ userId: 'x', quality: 2 }, null, 3],
    ['onNetworkQuality', 0, 0, 0, 0, 0, '{"localQuality": {"quality": 2, "userId": "x"}, "remoteQuality": []}', '']],
  [22, [{ upLoss: 1 }], ['onStatistics', 0, 0, 0, 0, 0, '', '']],
  [23, ['{"rtt":5}'], ['onStatistics', 0, 0, 0, 0, 0, '{"rtt":5}', '']],
  ['onConnectionLost', [], ['onConnectionLost', 0, 0, 0, 0, 0, '', '']],
  ['onTryToReconnect', [], ['onTryToReconnect', 0, 0, 0, 0, 0, '', '']],
  ['onConnectionRecovery', [], ['onConnectionRecovery', 0, 0, 0, 0, 0, '', '']],
  ['onSpeedTestResult', [{ ip: '10.0.0.1', quality: 2, upLostRate: 12.9, downLostRate: 0.75, rtt: 40 }],
    ['onSpeedTestResult', 0, 0, 0, 0, 0,
      '{"downLostRate": 0, "ip": "10.0.0.1", "quality": 2, "rtt": 40, "upLostRate": 12}', '']],
  ['onSpeedTestResult', [{ ip: null, quality: 1, upLostRate: NaN, downLostRate: 1e20, rtt: 0 }],
    ['onSpeedTestResult', 0, 0, 0, 0, 0,
      '{"downLostRate": 2147483647, "ip": "", "quality": 1, "rtt": 0, "upLostRate": 0}', '']],
  ['onUserVoiceVolume', [[{ userId: 'a', volume: 10 }, { userId: null, volume: 100 }], 2, 55],
    ['onUserVoiceVolume', 0, 0, 0, 0, 0, '[{"userId": "a", "volume": 10}, {"userId": "", "volume": 100}]', '']],
  ['onUserVoiceVolume', [[], 0, 0], ['onUserVoiceVolume', 0, 0, 0, 0, 0, '[]', '']],
  ['onUserVoiceVolume', [null, 4, 0], ['onUserVoiceVolume', 0, 0, 0, 0, 0, '[]', '']],
  ['onUserVoiceVolume', [[{ userId: 'max', volume: U32_MAX }], 1, 0],
    ['onUserVoiceVolume', 0, 0, 0, 0, 0, '[{"userId": "max", "volume": 4294967295}]', '']],
  ['onDeviceChange', ['dev-1', 1, 2], ['onDeviceChange', 1, 2, 0, 0, 0, 'dev-1', '']],
  ['onTestMicVolume', [U32_MAX], ['onTestMicVolume', 0, 0, 0, U32_MAX, 0, '', '']],
  ['onTestSpeakerVolume', [42], ['onTestSpeakerVolume', 0, 0, 0, 42, 0, '', '']],
  ['onResolutionChange', ['u', 0, 640, 360], ['onResolutionChange', 0, 640, 360, 0, 0, 'u', '']],
  ['onScreenCaptureStarted', [], ['onScreenCaptureStarted', 0, 0, 0, 0, 0, '', '']],
  ['onScreenCapturePaused', [1], ['onScreenCapturePaused', 1, 0, 0, 0, 0, '', '']],
  ['onScreenCaptureResumed', [2], ['onScreenCaptureResumed', 2, 0, 0, 0, 0, '', '']],
  ['onScreenCaptureStoped', [3], ['onScreenCaptureStoped', 3, 0, 0, 0, 0, '', '']],
];

test('each sending operation gives its exact nine arguments, in order, on engine threads', async () => {
  const obj = new LumoraRtcObjectWrap();
  const got = collector();
  obj.setCallback(got.fn);
  for (const [op, args] of TABLE) engine.fireOnEngineThread(op, args);
  await waitFor(() => got.events.length >= TABLE.length, 15000, 'all events');
  await settle(100);
  assert.equal(got.events.length, TABLE.length);
  TABLE.forEach(([op, , expected], i) => {
    const event = got.events[i];
    assert.equal(event.length, 9, `${op}: nine arguments`);
    assert.deepEqual(event.slice(0, 8), expected, `${op} (#${i})`);
    assert.equal(typeof event[8], 'number');
    if (i > 0) assert.equal(event[8], got.events[i - 1][8] + 1, 'seq follows queue order');
  });
  // every operation of the table is covered, and 31 operations send
  const covered = new Set(TABLE.map(([op]) => String(op)));
  assert.equal(covered.size, 31);
  obj.removeCallback();
  obj.destroy();
});

test('default slots send nothing', async () => {
  const obj = new LumoraRtcObjectWrap();
  const got = collector();
  obj.setCallback(got.fn);
  for (const slot of [6, 7, 8, 14, 15, 24, 25, 26, 30, 32, 33, 35, 39, 40, 42, 43, 44, 45, 46, 50, 51, 56, 57, 63]) {
    engine.fire(slot, []);
  }
  engine.fire('onConnectionLost', []);
  await waitFor(() => got.events.length >= 1, 10000, 'marker event');
  await settle(100);
  assert.deepEqual(got.events.map((e) => e[0]), ['onConnectionLost']);
  obj.removeCallback();
  obj.destroy();
});

// [operation, arguments, the message of its log line, or null for none]
const LOG_LINES = [
  ['onError', [-1301, 'camera failed', 0], '[CALLBACK] onError errCode:-1301,errMsg:camera failed'],
  ['onWarning', [1103, 'slow', 0], '[CALLBACK] onWarning warningCode:1103,warningMsg:slow'],
  ['onEnterRoom', [7], '[CALLBACK] onEnterRoom result:7'],
  ['onExitRoom', [1], '[CALLBACK] onExitRoom reason:1'],
  ['onSwitchRole', [3, 'x'], '[CALLBACK] onSwitchRole errCode:3'],
  ['onRemoteUserEnterRoom', ['u1'], '[CALLBACK] onRemoteUserEnterRoom userId:u1'],
  ['onRemoteUserLeaveRoom', ['u2', 4], '[CALLBACK] onRemoteUserLeaveRoom userId:u2,reason:4'],
  ['onUserVideoAvailable', [null, true], '[CALLBACK] onUserVideoAvailable userId:,available:true'],
  ['onUserSubStreamAvailable', ['u', false], '[CALLBACK] onUserSubStreamAvailable userId:u,available:false'],
  ['onUserSubStreamMute', ['u', true], '[CALLBACK] onUserSubStreamMute userId:u, mute:true'],
  ['onUserAudioAvailable', ['u', true], '[CALLBACK] onUserAudioAvailable userId:u,available:true'],
  ['onFirstVideoFrame', ['u', 2, 1280, 720], '[CALLBACK] onFirstVideoFrame userId:u,streamType:2,width:1280,height:720'],
  ['onFirstAudioFrame', ['u'], '[CALLBACK] onFirstAudioFrame userId:u'],
  ['onSendFirstLocalVideoFrame', [1], '[CALLBACK] onSendFirstLocalVideoFrame streamType:1'],
  ['onSendFirstLocalAudioFrame', [], '[CALLBACK] onSendFirstLocalAudioFrame'],
  ['onConnectionLost', [], '[CALLBACK] onConnectionLost()'],
  ['onTryToReconnect', [], '[CALLBACK] onTryToReconnect()'],
  ['onConnectionRecovery', [], '[CALLBACK] onConnectionRecovery()'],
  ['onSpeedTestResult', [{ ip: '1.2.3.4', quality: 5, upLostRate: 0, downLostRate: 0, rtt: 1 }],
    '[CALLBACK] onSpeedTestResult ip:1.2.3.4, quality:5'],
  ['onDeviceChange', ['d', 1, 2], '[CALLBACK] onDeviceChange deviceId:d,type:1,state:2'],
  ['onResolutionChange', ['u', 0, 640, 360], '[CALLBACK] onResolutionChange: userId:u, streamType:0, width:640,height:360'],
  ['onScreenCaptureStarted', [], '[CALLBACK] onScreenCaptureStarted()'],
  ['onScreenCapturePaused', [1], '[CALLBACK] onScreenCapturePaused(reason:1)'],
  ['onScreenCaptureResumed', [2], '[CALLBACK] onScreenCaptureResumed(reason:2)'],
  ['onScreenCaptureStoped', [3], '[CALLBACK] onScreenCaptureStoped(reason:3)'],
];

test('operations write their log lines; the sub-stream mute line only at debug', async () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-cb-logs-'));
  const obj = new LumoraRtcObjectWrap();
  obj.setLogLevel('info');
  obj.setLogDirPath(dir);
  const readLog = () => fs.readdirSync(dir).filter((f) => f.startsWith('electron_rtc_'))
    .map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('');
  engine.fireOnEngineThread('onUserSubStreamMute', ['quiet', true]);
  engine.fireOnEngineThread('onTestMicVolume', [5]);  // no line
  obj.setLogLevel('debug');
  for (const [op, args] of LOG_LINES) engine.fireOnEngineThread(op, args);
  const lines = readLog().split('\n');
  for (const [op, , message] of LOG_LINES) {
    const line = lines.find((l) => l.includes(` : ${message} [`));
    assert.ok(line, `${op}: ${message}`);
    const level = op === 'onUserSubStreamMute' ? 'debug' : 'info';
    assert.ok(line.includes(`[LumoraRtcObjectWrap]`) && line.includes(`[${level}] : `), line);
  }
  assert.equal(lines.filter((l) => l.includes('userId:quiet')).length, 0, 'mute line below info is not written');
  assert.equal(lines.filter((l) => l.includes('[CALLBACK] onTestMicVolume')).length, 0);
  obj.setLogLevel('none');
  obj.destroy();
  fs.rmSync(dir, { recursive: true, force: true });
});
