'use strict';
// getDevicesList and getCurrentDevice: the json11-form texts made from the
// engine's collections, and each collection released exactly once.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, engine, control, useTempCwd } = require('./support/harness');

useTempCwd();
const { LumoraRtcObjectWrap } = loadAddon();
const obj = new LumoraRtcObjectWrap();

const names = () => engine.calls().map((c) => c.name);
const count = (name) => names().filter((n) => n === name).length;
const dev = (deviceName, deviceId) => ({ deviceName, deviceId });

test('device lists by type', () => {
  const cases = [
    { name: 'type -1', type: -1, list: [dev('a', 'b')], result: undefined, listed: false },
    { name: 'type 3', type: 3, list: [dev('a', 'b')], result: undefined, listed: false },
    { name: 'null collection', type: 0, list: null, result: undefined, listed: true, released: 0 },
    { name: 'empty collection', type: 1, list: [], result: '[]', listed: true },
    { name: 'engine order', type: 2, list: [dev('Z', '2'), dev('A', '1')],
      result: '[{"deviceId": "2", "deviceName": "Z"}, {"deviceId": "1", "deviceName": "A"}]', listed: true },
    { name: 'null name', type: 0, list: [dev(null, 'cam-0')],
      result: '[{"deviceId": "cam-0", "deviceName": ""}]', listed: true },
    { name: 'null id', type: 0, list: [dev('Cam', null)],
      result: '[{"deviceId": "", "deviceName": "Cam"}]', listed: true },
    { name: 'quotes, backslash and control characters', type: 1,
      list: [dev('He said "hi"\\ \t\n\r\b\f\u0001\u001f\u007f', 'id\u2028\u2029\u00e9')],
      result: '[{"deviceId": "id\\u2028\\u2029\u00e9", "deviceName": "He said \\"hi\\"\\\\ \\t\\n\\r\\b\\f\\u0001\\u001f\u007f"}]',
      listed: true },
  ];
  for (const c of cases) {
    engine.reset();
    control.setDevices(c.type, c.list);
    engine.clearCalls();
    const got = obj.getDevicesList(c.type);
    assert.equal(got, c.result, c.name);
    if (c.result !== undefined) assert.deepEqual(JSON.parse(got), c.list.map((d) => ({ deviceId: d.deviceId ?? '', deviceName: d.deviceName ?? '' })), c.name);
    assert.equal(count('ILumoraDeviceManager::getDevicesList'), c.listed ? 1 : 0, c.name);
    assert.equal(count('ILumoraDeviceCollection::release'), c.released ?? (c.listed ? 1 : 0), c.name);
    assert.equal(engine.status().outstandingLists, 0, c.name);
    if (c.listed && c.list) assert.equal(names().at(-1), 'ILumoraDeviceCollection::release', `${c.name}: nothing read after release`);
  }
});

test('a count that changes between reads leaves no holes', () => {
  for (const [counts, length] of [[[2, 3, 3, 1], 3], [[3, 0], 1], [[0], 0]]) {
    engine.reset();
    control.setDevices(0, [dev('a', '1'), dev('b', '2')]);
    control.setListCounts('devices', counts);
    const list = JSON.parse(obj.getDevicesList(0));
    assert.equal(list.length, length, String(counts));
    for (const d of list) assert.deepEqual(Object.keys(d), ['deviceId', 'deviceName']);
    if (length === 3) assert.deepEqual(list[2], { deviceId: '', deviceName: '' });
    assert.equal(count('ILumoraDeviceCollection::release'), 1);
  }
});

test('the current device by type', () => {
  const cases = [
    { name: 'type -1', type: -1, device: dev('x', 'y'), result: undefined },
    { name: 'type 3', type: 3, device: dev('x', 'y'), result: undefined },
    { name: 'none', type: 1, device: null, result: undefined },
    { name: 'keys in order', type: 1, device: dev('Mic', 'm-1'), result: '{"deviceId": "m-1", "deviceName": "Mic"}' },
    { name: 'null texts', type: 2, device: dev(null, null), result: '{"deviceId": "", "deviceName": ""}' },
    { name: 'escapes', type: 0, device: dev('a"b', 'c\\d\u0007'), result: '{"deviceId": "c\\\\d\\u0007", "deviceName": "a\\"b"}' },
  ];
  for (const c of cases) {
    engine.reset();
    control.setCurrentDevice(c.type, c.device);
    engine.clearCalls();
    assert.equal(obj.getCurrentDevice(c.type), c.result, c.name);
    assert.equal(count('ILumoraDeviceInfo::release'), c.result === undefined ? 0 : 1, c.name);
    assert.equal(engine.status().outstandingLists, 0, c.name);
  }
});

test('a missing device manager gives the empty results and calls nothing on it', () => {
  engine.reset();
  control.setDeviceManagerNull(true);
  assert.equal(obj.getDevicesList(0), undefined);
  assert.equal(obj.getCurrentDevice(0), undefined);
  assert.equal(obj.setCurrentDevice(0, 'x'), undefined);
  for (const m of ['startCameraDeviceTestView', 'stopCameraDeviceTest', 'startMicDeviceTest', 'stopMicDeviceTest',
    'startSpeakerDeviceTest', 'stopSpeakerDeviceTest']) {
    assert.equal(obj[m](1, true), 0, m);
  }
  assert.ok(names().every((n) => n === 'getDeviceManager'), names().join());
  engine.reset();
});
