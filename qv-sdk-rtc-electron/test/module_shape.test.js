'use strict';
// What require() of the add-on gives: one class, its methods in table order.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, engine, METHODS, VALUE_METHODS, useTempCwd } = require('./support/harness');

useTempCwd();

test('only the class is exported', () => {
  const addon = loadAddon();
  assert.deepEqual(Object.getOwnPropertyNames(addon), ['LumoraRtcObjectWrap']);
  assert.equal(typeof addon.LumoraRtcObjectWrap, 'function');
  assert.equal(addon.LumoraRtcObjectWrap.name, 'LumoraRtcObjectWrap');
});

test('the prototype has the methods in order, none enumerable, writable or configurable', () => {
  const { LumoraRtcObjectWrap } = loadAddon();
  const names = Object.getOwnPropertyNames(LumoraRtcObjectWrap.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(names, METHODS);
  for (const name of names) {
    const d = Object.getOwnPropertyDescriptor(LumoraRtcObjectWrap.prototype, name);
    assert.equal(typeof d.value, 'function', name);
    assert.equal(d.enumerable, false, name);
    assert.equal(d.writable, false, name);
    assert.equal(d.configurable, false, name);
  }
});

test('calling the class without new throws and fetches no engine', () => {
  const { LumoraRtcObjectWrap } = loadAddon();
  engine.clearCalls();
  assert.throws(() => LumoraRtcObjectWrap(), {
    name: 'TypeError',
    message: "Class constructors cannot be invoked without 'new'",
  });
  assert.deepEqual(engine.calls().map((c) => c.name), []);
  assert.equal(engine.status().instance_alive, false);
});

test('a method called with no arguments runs and returns undefined, or its value (setLocalVideoRenderCallback throws)', () => {
  const { LumoraRtcObjectWrap } = loadAddon();
  const obj = new LumoraRtcObjectWrap('ignored', 1);
  // No render window may appear on a display of the machine running the tests.
  delete process.env.DISPLAY;
  // With no arguments: device type 0 (an empty list), no current device, an
  // empty source list, the stand-in's answers.
  const VALUES = {
    getSdkVersion: 'string', createVideoRenderView: 'number', getDevicesList: 'string', getCurrentDevice: 'undefined',
    startCameraDeviceTestView: 'number', stopCameraDeviceTest: 'number', startMicDeviceTest: 'number',
    stopMicDeviceTest: 'number', startSpeakerDeviceTest: 'number', stopSpeakerDeviceTest: 'number',
    getScreenCaptureSources: 'object', checkMatrixSupport: 'boolean',
  };
  assert.deepEqual(Object.keys(VALUES).sort(), [...VALUE_METHODS].sort());
  // Without a render function there is no thread-safe function to make:
  // that failure is the one JavaScript exception of the table.
  assert.throws(() => obj.setLocalVideoRenderCallback(), { name: 'Error', message: 'Invalid argument' });
  for (const name of METHODS.filter((n) => n !== 'destroy' && n !== 'setLocalVideoRenderCallback')) {
    const result = obj[name]();
    if (VALUE_METHODS.has(name)) {
      assert.equal(typeof result, VALUES[name], name);
    } else {
      assert.equal(result, undefined, name);
    }
  }
  obj.removeCallback();
  assert.equal(obj.destroy(), undefined);
});
