'use strict';
// Ways the add-on's life ends while engine threads fire: each scenario runs
// in a child process that must end by itself, cleanly, without a crash dump.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runChild } = require('./support/child');

const SCENARIOS = {
  // destroy() while 8 engine threads keep firing
  async 'destroy-while-firing'(h, obj) {
    let seen = 0;
    obj.setCallback(() => { ++seen; });
    h.engine.startBurst({ threads: 8, perThread: 200000, rate: 0, name: 'onEnterRoom', args: [1] });
    await h.waitFor(() => seen > 1000, 10000, 'events flowing');
    obj.destroy();
  },
  // destroy() from inside the event callback
  async 'destroy-in-callback'(h, obj) {
    let destroyed = false;
    obj.setCallback(() => {
      if (!destroyed) {
        destroyed = true;
        obj.destroy();
      }
    });
    h.engine.startBurst({ threads: 4, perThread: 200000, rate: 0, name: 'onEnterRoom', args: [1] });
    await h.waitFor(() => destroyed, 10000, 'destroy in the callback');
  },
  // the object is collected without destroy; the engine keeps firing
  async 'collected-without-destroy'(h) {
    let seen = 0;
    (() => {
      const obj = new h.LumoraRtcObjectWrap();
      obj.setLogDirPath(process.env.QV_LOG_DIR);
      obj.setCallback(() => { ++seen; });
    })();
    for (let i = 0; i < 5; ++i) {
      global.gc();
      await new Promise((r) => setImmediate(r));
    }
    h.engine.fireOnEngineThread('onEnterRoom', [1]);
    await h.waitFor(() => seen === 1, 10000, 'event after collection');
    // stopping needs an object: a new one stops the shared path
    const again = new h.LumoraRtcObjectWrap();
    again.removeCallback();
    again.destroy();
  },
  // process.exit() while the callback thread delivers and engine threads fire
  async 'exit-while-delivering'(h, obj) {
    let seen = 0;
    obj.setCallback(() => { ++seen; });
    h.engine.startBurst({ threads: 8, perThread: 200000, rate: 0, name: 'onEnterRoom', args: [1] });
    await h.waitFor(() => seen > 1000, 10000, 'events flowing');
    process.exit(0);
  },
  // an exception thrown by the callback is the host's to handle (node reports
  // it); later events are still delivered
  async 'callback-throws'(h, obj) {
    let calls = 0;
    obj.setCallback(() => {
      ++calls;
      throw new Error('from the callback');
    });
    for (let i = 0; i < 3; ++i) h.engine.fireOnEngineThread('onEnterRoom', [i]);
    await h.waitFor(() => calls === 3, 10000, 'three events despite the exceptions');
    obj.removeCallback();
    obj.destroy();
  },
  // process.exit() from inside the event callback
  async 'exit-in-callback'(h, obj) {
    obj.setCallback(() => process.exit(0));
    h.engine.fireOnEngineThread('onEnterRoom', [1]);
    await h.waitFor(() => false, 10000, 'exit');
  },
};

if (process.env.QV_SCENARIO) {
  const h = require('./support/harness');
  const obj = process.env.QV_SCENARIO === 'collected-without-destroy' ? null : new h.LumoraRtcObjectWrap();
  if (obj) {
    // Full logging: engine threads and the callback thread write lines right
    // up to the exit.
    obj.setLogLevel('verbose');
    obj.setLogDirPath(process.env.QV_LOG_DIR);
  }
  SCENARIOS[process.env.QV_SCENARIO](h, obj).then(
    () => console.log('scenario done'),
    (err) => {
      console.error(err);
      process.exit(3);
    },
  );
} else {
  for (const name of Object.keys(SCENARIOS)) {
    test(`${name}: the process ends by itself, cleanly, without a dump`, async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-teardown-'));
      const result = await runChild(__filename, {
        env: { QV_SCENARIO: name, QV_LOG_DIR: dir },
        nodeArgs: ['--expose-gc'],
        timeoutMs: 30000,
      });
      assert.equal(result.timedOut, false, `${name} hung:\n${result.stderr}`);
      assert.equal(result.signal, null, `${name} ended by a signal:\n${result.stderr}`);
      assert.equal(result.code, 0, `${name} exit code:\n${result.stderr}`);
      assert.deepEqual(fs.readdirSync(path.join(dir, 'Dump')), [], 'no crash dump');
      fs.rmSync(dir, { recursive: true, force: true });
    });
  }
}
