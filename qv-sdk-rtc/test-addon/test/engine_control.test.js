'use strict';
// The control add-on drives the stand-in engine from JavaScript.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const addonDir = process.env.QV_ADDON_DIR;
assert.ok(addonDir, 'QV_ADDON_DIR names the folder of the built add-ons');
const control = require(path.join(addonDir, 'qv_engine_control.node'));

test.beforeEach(() => {
  control.probe.detach();
  control.destroyEngine();
  control.reset();
});

test('records calls with their arguments, statics as instance 0', () => {
  control.probe.attach('bob');
  const calls = control.calls();
  assert.deepEqual(calls.map((c) => c.name), [
    'destroyLumoraRTCShareInstance',
    'getLumoraRTCShareInstance',
    'addCallback',
    'setLocalVideoRenderCallback',
    'setRemoteVideoRenderCallback',
  ].slice(calls.length === 5 ? 0 : 1));
  const add = calls.find((c) => c.name === 'addCallback');
  assert.equal(typeof add.args[0], 'number');
  assert.ok(add.instance >= 1);
  const remote = calls.find((c) => c.name === 'setRemoteVideoRenderCallback');
  assert.deepEqual(remote.args.slice(0, 3), ['bob', 3, 0]);
  assert.equal(calls.find((c) => c.name === 'getLumoraRTCShareInstance').instance, 0);
  control.clearCalls();
  assert.equal(control.callCount(), 0);
});

test('fires named callbacks from an engine thread with loose arguments', () => {
  control.probe.attach();
  const cases = [
    [['onError', -1308, 'bad'], 'onError -1308 bad'],
    [['onError'], 'onError 0 <null>'],
    [['onWarning', 3, ''], 'onWarning 3 '],
    [['onEnterRoom', 2 ** 32 + 5], 'onEnterRoom 5'],
    [['onEnterRoom', 12.9], 'onEnterRoom 12'],
    [['onRemoteUserEnterRoom', '\u4f60\u597d'], 'onRemoteUserEnterRoom \u4f60\u597d'],
    [['onUserVideoAvailable', null, true], 'onUserVideoAvailable <null> true'],
    [['onNetworkQuality', { userId: 'me', quality: 1 }, []], 'onNetworkQuality me:1 [0]'],
    [['onNetworkQuality', { userId: 'me', quality: 1 }, [{ userId: 'b', quality: 2 }]],
      'onNetworkQuality me:1 [1] b:2'],
    [['onNetworkQuality', null, null, 4], 'onNetworkQuality <null>:0 <null>[4]'],
    [['onTestMicVolume', 4294967295], 'onTestMicVolume 4294967295'],
    [['onTestMicVolume', -1], 'onTestMicVolume 4294967295'],
    [[27], 'onConnectionLost'],
  ];
  for (const [args, line] of cases) {
    assert.equal(control.fire(...args), 1, args[0]);
    assert.deepEqual(control.probe.events(), [line], String(args[0]));
  }
  assert.equal(control.fire(6, 1, 2, 3), 1, 'a default slot is fired but does nothing');
  assert.deepEqual(control.probe.events(), []);
});

test('refuses unknown callbacks and bad arguments with an error', () => {
  control.probe.attach();
  assert.throws(() => control.fire('onNoSuchThing'), /unknown callback/);
  assert.throws(() => control.fire('onEnterRoom', 'abc'), /bad argument/);
  assert.throws(() => control.fire('onError', 1, 2), /bad argument/);
  assert.throws(() => control.fire(), TypeError);
  assert.throws(() => control.fire('onEnterRoom', Symbol('s')), TypeError);
  control.destroyEngine();
  assert.throws(() => control.fire('onEnterRoom', 1), /no engine instance/);
});

test('frames reach the local and remote render callbacks', () => {
  control.probe.attach('bob');
  assert.equal(control.fireFrame({ data: 'px', width: 2, height: 1, timestamp: 2n ** 40n, rotation: 90 }), 1);
  assert.equal(control.fireFrame({ target: 'remote', user: 'bob', streamType: 2 }), 1);
  assert.equal(control.fireFrame({ target: 'remote', user: 'bob', userId: null, nullFrame: true }), 1);
  assert.equal(control.fireFrame({ target: 'remote', user: 'eve' }), 0);
  assert.deepEqual(control.probe.events(), [
    'frame  0 px 2x1 1099511627776 90',
    'frame bob 2 <null> 0x0 0 0',
    'frame <null> <null-frame>',
  ]);
  assert.throws(() => control.fireFrame({ target: 'sideways' }), TypeError);
});

test('answers are configurable and reset restores them', () => {
  control.setReturn('checkMatrixSupport', false);
  control.setReturn('startMicDeviceTest', -7);
  control.setReturn('getSDKVersion', null);
  assert.throws(() => control.setReturn('checkMatrixSupport', 1), /bad argument/);
  assert.throws(() => control.setReturn('nothing', 1), /unknown/);
  control.setDevices(0, [{ deviceName: 'Cam', deviceId: null }]);
  control.setDevices(1, null);
  control.setCurrentDevice(2, { deviceName: 'Spk', deviceId: 's1' });
  control.setScreenCaptureSources([{ type: 1, id: 3, name: 'Screen',
    thumbnail: { width: 1, height: 1, data: new Uint8Array([0, 0, 255, 255]) } }]);
  control.setScreenCaptureSources(null);
  control.reset();
  assert.equal(control.callCount(), 0);
  assert.equal(control.firedCount(), 0);
});

test('a burst fires N x M events in order per thread with stand-in timestamps', () => {
  control.probe.attach();
  const before = control.nowNs();
  control.startBurst({ threads: 4, perThread: 250, name: 'onError', args: ['$index', '$thread:$ts'] });
  assert.equal(control.waitBursts(30000), true);
  const after = control.nowNs();
  assert.equal(control.firedCount(), 1000);
  const events = control.probe.events();
  assert.equal(events.length, 1000);
  const next = [0, 0, 0, 0];
  for (const line of events) {
    const m = /^onError (\d+) (\d+):(\d+)$/.exec(line);
    assert.ok(m, line);
    const [index, thread, ts] = [Number(m[1]), Number(m[2]), BigInt(m[3])];
    assert.equal(index, next[thread]++);
    assert.ok(ts >= before && ts <= after);
  }
});

test('a paced burst keeps running without blocking JavaScript and can be stopped', () => {
  control.probe.attach();
  control.startBurst({ threads: 2, perThread: 1e6, ratePerSec: 200, name: 'onConnectionLost' });
  assert.equal(control.waitBursts(0), false);
  control.stopBursts();
  assert.equal(control.waitBursts(0), true);
  assert.throws(() => control.startBurst({ threads: 0, name: 'onConnectionLost' }), /bad plan/);
  assert.throws(() => control.startBurst({ name: 'onNoSuchThing' }), /unknown callback/);
});

test('status and the callback table describe the engine', () => {
  control.probe.attach('u1', 'u2');
  const status = control.status();
  assert.equal(status.instanceAlive, true);
  assert.equal(status.callbacks, 1);
  assert.equal(status.localRender, true);
  assert.deepEqual(status.remoteRenderUsers, ['u1', 'u2']);
  const table = control.callbackTable();
  assert.equal(table.length, 63);
  assert.deepEqual(table[0], { name: 'onError', slot: 1, params: ['int', 'text', 'pointer'] });
  control.destroyEngine();
  assert.equal(control.status().instanceAlive, false);
  assert.equal(control.status().callbacks, 0);
});

test('an exit while engine threads fire neither hangs nor crashes', () => {
  const script = `
    const control = require(${JSON.stringify(path.join(addonDir, 'qv_engine_control.node'))});
    control.probe.attach();
    control.startBurst({ threads: 8, perThread: 1e6, ratePerSec: 1e5, name: 'onEnterRoom', args: [1] });
    setTimeout(() => process.exit(0), 100);
  `;
  const child = spawnSync(process.execPath, ['-e', script], { timeout: 30000 });
  assert.equal(child.error, undefined);
  assert.equal(child.signal, null);
  assert.equal(child.status, 0, child.stderr.toString());
});

test('crash faults on the chosen thread', () => {
  for (const thread of ['caller', 'engine']) {
    const script = `
      require(${JSON.stringify(path.join(addonDir, 'qv_engine_control.node'))}).crash({ thread: '${thread}' });
    `;
    const child = spawnSync(process.execPath, ['-e', script], { timeout: 30000 });
    assert.equal(child.signal, 'SIGSEGV', thread);
  }
});

// A Worker terminated while one of its arguments is being converted: the
// conversion fails (no JavaScript runs any more), and the function must end
// quietly instead of taking the whole process down. Each argument's
// conversion spins for a while, so that the termination lands inside it.
test('a Worker terminated inside an argument conversion leaves the process running', () => {
  const addon = JSON.stringify(path.join(addonDir, 'qv_engine_control.node'));
  const CALLS = [
    "control.pixels('screen', slow.number, 2)",
    'control.setDevices(slow.number, [])',
    'control.setCurrentDevice(slow.number, null)',
    "control.setListCounts('devices', [slow.number])",
    'control.waitBursts(slow.number)',
    "control.startBurst({ get threads() { return slow.number.valueOf(); }, perThread: 1, name: 'onEnterRoom' })",
    'control.setScreenCaptureSources([{ get id() { return slow.number.valueOf(); } }])',
    "control.fireHere('onEnterRoom', { get result() { return slow.number.valueOf(); } })",
    'control.probe.attach(slow.text)',
  ];
  const worker = (call) => `
    const control = require(${addon});
    const { parentPort } = require('node:worker_threads');
    const spin = () => { const end = Date.now() + 5; while (Date.now() < end); };
    const slow = {
      number: { valueOf() { spin(); return 1; } },
      text: { toString() { spin(); return 'user'; } },
    };
    parentPort.postMessage('looping');
    // What a call throws does not matter here; only that the process lives.
    for (;;) { try { ${call}; } catch {} }`;
  const script = `
    const { Worker } = require('node:worker_threads');
    const control = require(${addon});
    (async () => {
      for (const body of ${JSON.stringify(CALLS.map(worker))}) {
        for (let round = 0; round < 5; ++round) {
          const w = new Worker(body, { eval: true });
          await new Promise((resolve) => w.once('message', resolve));
          await new Promise((resolve) => setTimeout(resolve, 20 + 7 * round));
          await w.terminate();
        }
      }
      control.probe.detach();
      console.log('survived');
    })();
  `;
  const child = spawnSync(process.execPath, ['-e', script], { timeout: 120000 });
  assert.equal(child.error, undefined);
  assert.equal(child.signal, null, child.stderr.toString());
  assert.equal(child.status, 0, child.stderr.toString());
  assert.match(child.stdout.toString(), /survived/);
});
