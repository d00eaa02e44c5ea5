'use strict';
// Local and remote video frames from engine threads to the render functions.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, engine, control, useTempCwd } = require('./support/harness');
const { waitFor, settle } = require('./support/wait');
const { addonLog } = require('./support/addon_log');

useTempCwd();
const { LumoraRtcObjectWrap } = loadAddon();
const obj = new LumoraRtcObjectWrap();
const log = addonLog(obj, 'info');

const nowMs = () => Number(control.nowNs()) / 1e6;
const callsOf = (name) => engine.calls().filter((c) => c.name === name);

const local = [];
function onLocal(...args) { local.push({ args, at: nowMs() }); }

test('the local render callback is registered once with (3, 0, a callback); frames arrive numbered in order', async () => {
  engine.clearCalls();
  obj.setLocalVideoRenderCallback(onLocal, 'ignored');
  const calls = callsOf('setLocalVideoRenderCallback');
  assert.equal(calls.length, 1);
  assert.equal(calls[0].args[0], 3);
  assert.equal(calls[0].args[1], 0);
  assert.ok(calls[0].args[2] > 0);
  assert.equal(engine.status().localRender, true);
  obj.setLocalVideoRenderCallback(() => {});  // changes nothing
  assert.equal(callsOf('setLocalVideoRenderCallback').length, 1);

  log.mark();
  control.fireFrame({ target: 'local', data: 'first', width: 640, height: 360, timestamp: 2 ** 40, rotation: 90 });
  control.fireFrame({ target: 'local', data: null, width: 4294967295, height: 1, timestamp: 5, rotation: -1 });
  control.fireFrame({ target: 'local', nullFrame: true });  // dropped
  control.fireFrame({ target: 'local', userId: null, data: 'third' });
  await waitFor(() => local.length === 3, 10000, 'three local frames');
  assert.deepEqual(local.map((f) => f.args), [
    ['', 1, 640, 360, 2 ** 40, 90, true, ''],
    ['', 2, 4294967295, 1, 5, -1, true, ''],
    ['', 3, 0, 0, 0, 0, true, ''],
  ]);
  const lines = log.messages().filter((m) => m.includes('video'));
  assert.deepEqual(lines.filter((m) => m.startsWith('local_video_callback')),
    ['local_video_callback type:0, data:first', 'local_video_callback type:0, data:', 'local_video_callback type:0, data:third']);
  assert.deepEqual(lines.filter((m) => m.startsWith('video_render_th_callback_')),
    ['video_render_th_callback_ type:1, data:first', 'video_render_th_callback_ type:2, data:', 'video_render_th_callback_ type:3, data:third']);
});

test('thirty frames within one second reach JavaScript in order at the delivery pace', async () => {
  local.length = 0;
  control.startBurst({ threads: 1, perThread: 30, ratePerSec: 30, frame: { target: 'local', data: 'f$index' } });
  await waitFor(() => local.length === 30, 15000, 'thirty frames');
  await burstsEnded(5000);
  assert.deepEqual(local.map((f) => f.args[7]), Array(30).fill(''));
  const numbers = local.map((f) => f.args[1]);
  numbers.forEach((n, i) => assert.equal(n, numbers[0] + i));
  // one frame per 50 ms pass: 29 passes at least between the first and the last
  const spread = local[29].at - local[0].at;
  assert.ok(spread >= 29 * 50 * 0.9, `spread ${spread} ms`);
  await settle(200);
  assert.equal(local.length, 30, 'no frame twice');
});

const burstsEnded = (ms) => waitFor(() => control.waitBursts(0), ms, 'bursts to end');

test('a steady 30 frames per second for 20 s keeps each frame\'s delay bounded, dropping the oldest', async () => {
  local.length = 0;
  log.mark();
  const start = nowMs();
  control.startBurst({ threads: 1, perThread: 600, ratePerSec: 30, frame: { target: 'local', data: 'x' } });
  await burstsEnded(40000);
  await settle(3500);  // what is left drains at the delivery pace
  const first = local[0].args[1];
  // frame k of the burst was fired about k/30 s after the start
  const delays = local.map((f) => f.at - (start + ((f.args[1] - first) * 1000) / 30));
  for (let i = 1; i < local.length; ++i) assert.ok(local[i].args[1] > local[i - 1].args[1], 'in order');
  // delivered: about 20 per second, the rest dropped; the newest kept
  assert.ok(local.length < 600 && local.length > 300, `delivered ${local.length}`);
  assert.ok(local[local.length - 1].args[1] === first + 599, 'the newest frame came through');
  assert.ok(Math.max(...delays) < 5000, `max delay ${Math.max(...delays)} ms`);
  const drops = log.messages().filter((m) => m.startsWith('local_video_callback frame buffer full, oldest frames dropped:'));
  assert.ok(drops.length >= 1 && drops.length <= 25, `${drops.length} drop lines (rate-limited)`);
});

test('remote frames at 30 per second reach JavaScript without a backlog', async () => {
  // Delay measured on the frames themselves: the engine writes its clock
  // into the frame's text, which remote frames carry to JavaScript.
  const got = [];
  obj.setRemoteVideoRenderCallback(0, 'paced', (...args) => got.push({ args, at: nowMs() }));
  control.startBurst({ threads: 1, perThread: 90, ratePerSec: 30, frame: { target: 'remote', user: 'paced', data: '$ts' } });
  await burstsEnded(20000);
  await waitFor(() => got.length === 90, 10000, 'ninety remote frames');
  const delays = got.map((g) => g.at - Number(BigInt(g.args[7])) / 1e6);
  assert.ok(Math.max(...delays) < 1000, `max remote delay ${Math.max(...delays)} ms`);
});

test('remote frames reach the function of their user; an unknown user\'s frames are dropped', async () => {
  const first = [];
  const second = [];
  engine.clearCalls();
  obj.setRemoteVideoRenderCallback(1, 'u1', (...args) => first.push(args));
  obj.setRemoteVideoRenderCallback(2, 'u1', (...args) => second.push(args));  // replaces the function only
  assert.deepEqual(callsOf('setRemoteVideoRenderCallback').map((c) => c.args.slice(0, 3)), [['u1', 3, 1]]);
  assert.ok(engine.status().remoteRenderUsers.includes('u1'));

  control.fireFrame({ target: 'remote', user: 'u1', streamType: 2, data: 'hello', width: 1920, height: 1080, timestamp: 123456789, rotation: 180 });
  control.fireFrame({ target: 'remote', user: 'u1', data: null });
  control.fireFrame({ target: 'remote', user: 'u1', userId: 'ghost', data: 'not for anyone' });
  control.fireFrame({ target: 'remote', user: 'u1', nullFrame: true });
  control.fireFrame({ target: 'remote', user: 'u1', data: 'last' });
  await waitFor(() => second.length === 3, 10000, 'remote frames');
  await settle(100);
  assert.deepEqual(first, []);
  assert.deepEqual(second, [
    ['u1', 2, 1920, 1080, 123456789, 180, true, 'hello'],
    ['u1', 0, 0, 0, 0, 0, true, ''],
    ['u1', 0, 0, 0, 0, 0, true, 'last'],
  ]);
});

test('a user set on a second object keeps the first object\'s render callback and functions', async () => {
  const mine = [];
  const theirs = [];
  obj.setRemoteVideoRenderCallback(0, 'shared', (...args) => mine.push(args));
  const other = new LumoraRtcObjectWrap();
  engine.clearCalls();
  other.setRemoteVideoRenderCallback(0, 'shared', (...args) => theirs.push(args));
  assert.deepEqual(callsOf('setRemoteVideoRenderCallback'), []);
  control.fireFrame({ target: 'remote', user: 'shared', data: 'x' });
  await waitFor(() => mine.length === 1, 10000, 'frame to the first object');
  assert.deepEqual(theirs, []);
});

test('setRemoteVideoRenderCallback without an engine stores the function and registers nothing', () => {
  obj.destroy();
  engine.clearCalls();
  obj.setRemoteVideoRenderCallback(0, 'later', () => {});
  log.mark();
  obj.setLocalVideoRenderCallback(() => {});
  assert.deepEqual(engine.calls(), []);
  assert.deepEqual(log.messages(), ['setLocalVideoRenderCallback instance_rtc_ is null!']);
});

test('a first argument that is no function throws, starts nothing and registers nothing', () => {
  const fresh = new LumoraRtcObjectWrap();
  engine.clearCalls();
  assert.throws(() => fresh.setLocalVideoRenderCallback(42), { name: 'Error', message: 'Invalid argument' });
  assert.deepEqual(callsOf('setLocalVideoRenderCallback'), []);
  fresh.destroy();
});
