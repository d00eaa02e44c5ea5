'use strict';
// Construction, destroy and re-construction, as the stand-in engine saw them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, engine, collector, useTempCwd } = require('./support/harness');
const { waitFor, settle } = require('./support/wait');

useTempCwd();
const { LumoraRtcObjectWrap } = loadAddon();

function names() {
  return engine.calls().map((c) => c.name);
}

// First in this file: it needs a path that has never been stopped.
test('events queued before a destroy never reach a callback set after it', async () => {
  const first = new LumoraRtcObjectWrap();
  for (let i = 0; i < 3; ++i) engine.fireOnEngineThread('onEnterRoom', [100 + i]);  // queued, no callback yet
  first.destroy();
  const second = new LumoraRtcObjectWrap();
  const events = collector();
  second.setCallback(events.fn);
  engine.fire('onEnterRoom', [200]);
  await waitFor(() => events.events.length >= 1, 10000, 'event after re-construction');
  await settle(300);
  assert.deepEqual(events.events.map((e) => e[1]), [200]);
  second.removeCallback();
  second.destroy();
});

test('construction fetches the engine and registers one callback object', () => {
  engine.clearCalls();
  const obj = new LumoraRtcObjectWrap();
  assert.deepEqual(names(), ['getLumoraRTCShareInstance', 'addCallback']);
  assert.equal(engine.status().callbacks, 1);
  obj.destroy();
});

test('destroy hands the engine a null callback, then destroys the instance; a second destroy touches nothing', () => {
  const obj = new LumoraRtcObjectWrap();
  engine.clearCalls();
  obj.destroy();
  const calls = engine.calls();
  assert.deepEqual(calls.map((c) => c.name), ['removeCallback', 'destroyLumoraRTCShareInstance']);
  assert.equal(calls[0].args[0], null);
  assert.equal(engine.status().instance_alive, false);
  engine.clearCalls();
  obj.destroy();
  assert.deepEqual(names(), []);
});

test('methods that need the engine do nothing after destroy', () => {
  const obj = new LumoraRtcObjectWrap();
  obj.destroy();
  engine.clearCalls();
  obj.setLogLevel('info');
  obj.setConsoleEnabled(false);
  obj.setLogDirPath('logs');
  assert.deepEqual(names(), []);
});

test('a new object after destroy works again; events reach JavaScript only after a new setCallback', async () => {
  const first = new LumoraRtcObjectWrap();
  const firstEvents = collector();
  first.setCallback(firstEvents.fn);
  engine.fire('onEnterRoom', [1]);
  await waitFor(() => firstEvents.events.length === 1, 10000, 'first event');
  first.destroy();

  const second = new LumoraRtcObjectWrap();
  const generation = engine.status().generation;
  assert.ok(generation >= 2);
  assert.equal(engine.status().callbacks, 1);
  engine.fire('onEnterRoom', [2]);  // dropped: the path is still stopped
  await settle(300);
  const events = collector();
  second.setCallback(events.fn);
  engine.fire('onEnterRoom', [3]);
  await waitFor(() => events.events.length === 1, 10000, 'event after re-construction');
  assert.equal(events.events[0][0], 'onEnterRoom');
  assert.equal(events.events[0][1], 3);
  assert.equal(firstEvents.events.length, 1);
  second.removeCallback();
  second.destroy();
});

test('a second construction without destroy registers one more callback object', () => {
  const a = new LumoraRtcObjectWrap();
  const b = new LumoraRtcObjectWrap();
  assert.equal(engine.status().callbacks, 2);
  b.destroy();
  assert.equal(engine.status().instance_alive, false);
  a.destroy();
});
