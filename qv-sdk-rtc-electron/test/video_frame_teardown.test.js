'use strict';
// Ways an object's frame delivery ends while engine threads keep firing
// frames: each scenario runs in a child process that must end by itself,
// cleanly, without a crash dump, within its deadline.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runChild } = require('./support/child');
const { busyWait } = require('./support/slow_render');

const LOCAL = { target: 'local', data: 'l$index' };
const remote = (user) => ({ target: 'remote', user, data: 'r$index' });

function startWorker(body) {
  const { Worker } = require('node:worker_threads');
  const harness = path.join(__dirname, 'support', 'harness.js');
  const code = `
    const h = require(${JSON.stringify(harness)});
    const { parentPort } = require('node:worker_threads');
    (async () => { ${body} })().catch((err) => { console.error(err); process.exit(3); });`;
  return new Worker(code, { eval: true });
}

// A Worker that receives local and remote frames, and says so once they flow.
const WORKER_RECEIVING = `
  const obj = new h.LumoraRtcObjectWrap();
  let seen = 0;
  obj.setLocalVideoRenderCallback(() => { ++seen; });
  obj.setRemoteVideoRenderCallback(0, 'u1', () => { ++seen; });
  await h.waitFor(() => seen > 10, 10000, 'frames in the Worker');
  parentPort.postMessage('flowing');
  await h.waitFor(() => false, 60000, 'termination');`;

// After a Worker that received frames is gone, the main thread registers
// and receives them itself.
async function mainTakesOver(h) {
  const status = h.engine.status();
  if (status.localRender || status.remoteRenderUsers.length !== 0) {
    throw new Error('the Worker left render callbacks registered');
  }
  const obj = new h.LumoraRtcObjectWrap();
  let local = 0;
  let remoteFrames = 0;
  obj.setLocalVideoRenderCallback(() => { ++local; });
  obj.setRemoteVideoRenderCallback(0, 'u1', () => { ++remoteFrames; });
  await h.waitFor(() => local > 3 && remoteFrames > 3, 10000, 'frames on the main thread');
  h.control.stopBursts();
  obj.destroy();
}

function fireForever(h, frame, threads = 2) {
  h.control.startBurst({ threads, perThread: 100000000, ratePerSec: 2000, frame });
}

const SCENARIOS = {
  // collected without destroy while local and remote frames keep coming
  async 'collected-without-destroy'(h) {
    let seen = 0;
    (() => {
      const obj = new h.LumoraRtcObjectWrap();
      obj.setLocalVideoRenderCallback(() => { ++seen; });
      obj.setRemoteVideoRenderCallback(0, 'u1', () => { ++seen; });
    })();
    fireForever(h, LOCAL);
    fireForever(h, remote('u1'));
    await h.waitFor(() => seen > 20, 10000, 'frames flowing');
    for (let i = 0; i < 10; ++i) {
      global.gc();
      await new Promise((r) => setImmediate(r));
    }
    await new Promise((r) => setTimeout(r, 500));  // frames still fired into the orphaned callbacks
    h.control.stopBursts();
  },
  // destroy while the JavaScript thread was held and frames queued up
  async 'destroy-with-frames-queued'(h, obj) {
    let seen = 0;
    obj.setLocalVideoRenderCallback(() => { ++seen; });
    obj.setRemoteVideoRenderCallback(0, 'u1', () => { ++seen; });
    fireForever(h, LOCAL);
    fireForever(h, remote('u1'));
    await h.waitFor(() => seen > 5, 10000, 'frames flowing');
    const until = Date.now() + 1500;
    while (Date.now() < until) { /* the JavaScript thread is busy */ }
    obj.destroy();
    const after = seen;
    await new Promise((r) => setTimeout(r, 300));
    if (seen !== after) throw new Error(`${seen - after} frames after destroy`);
    h.control.stopBursts();
  },
  // destroy from inside the local render function
  async 'destroy-in-render-function'(h, obj) {
    let destroyed = false;
    obj.setLocalVideoRenderCallback(() => {
      if (!destroyed) {
        destroyed = true;
        obj.destroy();
      }
    });
    fireForever(h, LOCAL);
    await h.waitFor(() => destroyed, 10000, 'destroy in the render function');
    h.control.stopBursts();
  },
  // the process ends by itself after destroy (nothing left to keep it alive)
  async 'exit-after-destroy'(h, obj) {
    let seen = 0;
    obj.setLocalVideoRenderCallback(() => { ++seen; });
    obj.setRemoteVideoRenderCallback(0, 'u1', () => { ++seen; });
    fireForever(h, LOCAL);
    await h.waitFor(() => seen > 3, 10000, 'frames flowing');
    obj.destroy();
    h.control.stopBursts();
  },
  // a user's render callback registered by an object that is gone; a second
  // object sets the same user and the engine keeps firing into the first one's
  async 'user-set-again-on-a-second-object'(h) {
    (() => {
      const first = new h.LumoraRtcObjectWrap();
      first.setRemoteVideoRenderCallback(0, 'u1', () => {});
    })();
    for (let i = 0; i < 10; ++i) {
      global.gc();
      await new Promise((r) => setImmediate(r));
    }
    const second = new h.LumoraRtcObjectWrap();
    let seen = 0;
    second.setRemoteVideoRenderCallback(0, 'u1', () => { ++seen; });
    fireForever(h, remote('u1'));
    await new Promise((r) => setTimeout(r, 500));
    h.control.stopBursts();
    second.destroy();
    if (seen !== 0) throw new Error('frames reached the second object');
  },
  // a Worker is terminated while engine threads fire frames at it
  async 'worker-terminated-while-frames'(h) {
    fireForever(h, LOCAL);
    fireForever(h, remote('u1'));
    const worker = startWorker(WORKER_RECEIVING);
    await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
    await mainTakesOver(h);
  },
  // a Worker ends by itself while frames keep coming
  async 'worker-ends-while-frames'(h) {
    fireForever(h, LOCAL);
    fireForever(h, remote('u1'));
    const worker = startWorker(`
      const obj = new h.LumoraRtcObjectWrap();
      let seen = 0;
      obj.setLocalVideoRenderCallback(() => { ++seen; });
      obj.setRemoteVideoRenderCallback(0, 'u1', () => { ++seen; });
      await h.waitFor(() => seen > 10, 10000, 'frames in the Worker');`);
    const code = await new Promise((resolve) => worker.once('exit', resolve));
    if (code !== 0) throw new Error(`Worker exit code ${code}`);
    await mainTakesOver(h);
  },
  // destroy from inside a remote render function that is slower than the
  // frames, with frames of several users waiting behind it
  async 'destroy-in-slow-remote-render-function'(h, obj) {
    let seen = 0;
    let destroyed = false;
    for (let u = 0; u < 4; ++u) {
      obj.setRemoteVideoRenderCallback(0, `user${u}`, () => {
        if (destroyed) throw new Error('a frame after destroy');
        busyWait(20);
        if (++seen === 20) {
          destroyed = true;
          obj.destroy();
        }
      });
    }
    h.control.startBurst({ threads: 4, perThread: 100000000, ratePerSec: 4000, frame: remote('user$thread') });
    await h.waitFor(() => destroyed, 10000, 'destroy in the render function');
    await new Promise((r) => setTimeout(r, 200));
    h.control.stopBursts();
  },
  // collected without destroy while a slow remote render function is behind
  async 'collected-while-remote-frames-wait'(h) {
    let seen = 0;
    let obj = new h.LumoraRtcObjectWrap();
    obj.setRemoteVideoRenderCallback(0, 'u1', () => {
      ++seen;
      busyWait(20);
    });
    fireForever(h, remote('u1'));
    await h.waitFor(() => seen > 10, 10000, 'frames flowing');
    obj = null;
    for (let i = 0; i < 10; ++i) {
      global.gc();
      await new Promise((r) => setImmediate(r));
    }
    await new Promise((r) => setTimeout(r, 300));
    h.control.stopBursts();
  },
  // a Worker is terminated while its remote render function is slower than
  // the frames and frames wait
  async 'worker-terminated-during-slow-remote-render'(h) {
    fireForever(h, LOCAL);
    fireForever(h, remote('u1'));
    const worker = startWorker(`
      const until = (ms) => { const end = Date.now() + ms; while (Date.now() < end) {} };
      const obj = new h.LumoraRtcObjectWrap();
      let seen = 0;
      obj.setLocalVideoRenderCallback(() => { ++seen; });
      obj.setRemoteVideoRenderCallback(0, 'u1', () => { ++seen; until(30); });
      await h.waitFor(() => seen > 10, 10000, 'frames in the Worker');
      parentPort.postMessage('flowing');
      await h.waitFor(() => false, 60000, 'termination');`);
    await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
    await mainTakesOver(h);
  },
  // process.exit() while frames are delivered
  async 'exit-while-delivering'(h, obj) {
    let seen = 0;
    obj.setLocalVideoRenderCallback(() => { ++seen; });
    obj.setRemoteVideoRenderCallback(0, 'u1', () => { ++seen; });
    fireForever(h, LOCAL, 4);
    fireForever(h, remote('u1'), 4);
    await h.waitFor(() => seen > 50, 10000, 'frames flowing');
    process.exit(0);
  },
};

if (process.env.QV_SCENARIO) {
  const h = require('./support/harness');
  const name = process.env.QV_SCENARIO;
  const needsObject = !['collected-without-destroy', 'collected-while-remote-frames-wait', 'user-set-again-on-a-second-object',
    'worker-terminated-while-frames', 'worker-terminated-during-slow-remote-render', 'worker-ends-while-frames'].includes(name);
  const obj = needsObject ? new h.LumoraRtcObjectWrap() : null;
  if (obj) {
    // Full logging: engine threads write lines up to the end.
    obj.setLogLevel('verbose');
    obj.setLogDirPath(process.env.QV_LOG_DIR);
  }
  SCENARIOS[name](h, obj).then(
    () => console.log('scenario done'),
    (err) => {
      console.error(err);
      process.exit(3);
    },
  );
} else {
  for (const name of Object.keys(SCENARIOS)) {
    test(`${name}: the process ends by itself, cleanly, without a dump`, async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-frames-teardown-'));
      fs.mkdirSync(path.join(dir, 'Dump'));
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
