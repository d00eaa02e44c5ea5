'use strict';
// What the two render-callback methods do with a render function that is not
// a function. setLocalVideoRenderCallback fails as its thread-safe function
// fails to be made, with the error node-addon-api makes of N-API's status
// (a plain Error, "Invalid argument").
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, engine, control, useTempCwd } = require('./support/harness');
const { waitFor, settle } = require('./support/wait');

useTempCwd();
const { LumoraRtcObjectWrap } = loadAddon();
const callsOf = (name) => engine.calls().filter((c) => c.name === name);

// Render functions that are not functions: what, the arguments from it on.
const NOT_FUNCTIONS = [
  ['a number', [5]],
  ['null', [null]],
  ['undefined', [undefined]],
  ['an object', [{}]],
  ['a string', ['f']],
  ['nothing', []],
];

test('setLocalVideoRenderCallback with no function throws and starts and registers nothing', async () => {
  for (const [what, args] of NOT_FUNCTIONS) {
    const obj = new LumoraRtcObjectWrap();
    engine.clearCalls();
    assert.throws(() => obj.setLocalVideoRenderCallback(...args),
      (err) => err.constructor === Error && err.message === 'Invalid argument', what);
    assert.deepEqual(callsOf('setLocalVideoRenderCallback'), [], what);
    assert.equal(engine.status().localRender, false, what);
    obj.destroy();
  }
  // The object still takes a function afterwards.
  const obj = new LumoraRtcObjectWrap();
  assert.throws(() => obj.setLocalVideoRenderCallback(7), { name: 'Error', message: 'Invalid argument' });
  const frames = [];
  engine.clearCalls();
  obj.setLocalVideoRenderCallback((...args) => frames.push(args));
  assert.deepEqual(callsOf('setLocalVideoRenderCallback').map((c) => c.args.slice(0, 2)), [[3, 0]]);
  control.fireFrame({ target: 'local', data: 'x' });
  await waitFor(() => frames.length === 1, 10000, 'a local frame');
  // Once delivery runs, a later call creates nothing, so nothing fails.
  obj.setLocalVideoRenderCallback(5);
  obj.destroy();
});

test('setLocalVideoRenderCallback without an engine only writes its error line, whatever it is given', () => {
  const obj = new LumoraRtcObjectWrap();
  obj.destroy();
  engine.clearCalls();
  for (const [what, args] of NOT_FUNCTIONS) {
    assert.doesNotThrow(() => obj.setLocalVideoRenderCallback(...args), what);
  }
  assert.deepEqual(engine.calls(), []);
});

test('setRemoteVideoRenderCallback with no function stops delivery to that user; a function resumes it', async () => {
  const obj = new LumoraRtcObjectWrap();
  for (const [what, args] of NOT_FUNCTIONS) {
    const user = `user ${what}`;
    const first = [];
    obj.setRemoteVideoRenderCallback(0, user, (...args) => first.push(args[7]));
    control.fireFrame({ target: 'remote', user, data: 'before' });
    await waitFor(() => first.length === 1, 10000, `${what}: the first function's frame`);
    engine.clearCalls();
    obj.setRemoteVideoRenderCallback(0, user, ...args);
    assert.deepEqual(callsOf('setRemoteVideoRenderCallback'), [], `${what}: registered with the engine once`);
    control.fireFrame({ target: 'remote', user, data: 'dropped' });
    // A marker user whose frame is handed over after the dropped one.
    const marker = [];
    obj.setRemoteVideoRenderCallback(0, `marker ${what}`, (...args) => marker.push(args[7]));
    control.fireFrame({ target: 'remote', user: `marker ${what}`, data: 'after' });
    await waitFor(() => marker.length === 1, 10000, `${what}: the marker frame`);
    assert.deepEqual(first, ['before'], `${what}: the old function got no frame after being replaced`);

    const second = [];
    obj.setRemoteVideoRenderCallback(0, user, (...args) => second.push(args[7]));
    control.fireFrame({ target: 'remote', user, data: 'again' });
    await waitFor(() => second.length === 1, 10000, `${what}: a function again`);
    assert.deepEqual(second, ['again']);
  }
  await settle(50);
  obj.destroy();
});
