'use strict';
// The audio, device, screen and beauty methods across JavaScript
// environments: Workers listing capture sources and devices while the main
// thread destroys and re-creates the engine and engine threads fire, a
// Worker terminated in the middle of its calls, and objects collected while
// events flow. Each scenario runs in its own child process with a deadline.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runChild, runScenario } = require('./support/child');

const WRONG = 3;

function startWorker(body, workerData = {}) {
  const { Worker } = require('node:worker_threads');
  const support = path.join(__dirname, 'support');
  const code = `
    const h = require(${JSON.stringify(path.join(support, 'harness.js'))});
    const assert = require('node:assert/strict');
    const { parentPort, workerData } = require('node:worker_threads');
    (async () => { ${body} })().catch((err) => { console.error(err); process.exit(${WRONG}); });`;
  return new Worker(code, { eval: true, workerData });
}

const exited = (worker) => new Promise((resolve) => worker.once('exit', resolve));

// Sets up the engine's sources and devices, and returns the capture sources
// as the add-on lists them, every thumbnail checked pixel by pixel here. The
// Workers compare what they get with these, so that none of them decodes:
// node's zlib ends the process when worker.terminate() catches one of its
// streams between creation and set-up.
function configure(h) {
  const sources = [];
  for (let i = 0; i < 4; ++i) {
    sources.push({ type: 1, id: i, name: `s${i}`, thumbnail: { pattern: i % 2 ? 'photo' : 'screen', width: 160, height: 90, seed: i },
      icon: { pattern: 'alpha', width: 16, height: 16, seed: i } });
  }
  h.control.setScreenCaptureSources(sources);
  h.control.setDevices(0, [{ deviceName: 'Cam', deviceId: 'c-0' }]);
  const png = require('./support/png_decode');
  const lister = new h.LumoraRtcObjectWrap();
  const listed = lister.getScreenCaptureSources(160, 90, 16, 16);
  assert.equal(listed.length, 4);
  for (const s of listed) {
    const thumb = png.decodeDataUrl(s.thumbBase64);
    assert.ok(thumb.rgba.equals(png.bgraToRgba(h.control.pixels(s.sourceId % 2 ? 'photo' : 'screen', 160, 90, s.sourceId))));
  }
  return listed;
}

// What a Worker checks on every call: undefined while no engine exists, else
// whole and exact (the sources checked by configure).
const WORKER_LOOP = `
  const obj = new h.LumoraRtcObjectWrap();
  let seen = 0;
  for (let i = 0; i < workerData.calls; ++i) {
    const list = obj.getScreenCaptureSources(160, 90, 16, 16);
    if (list !== undefined) {
      assert.deepEqual(list, workerData.sources);
      ++seen;
    }
    const devices = obj.getDevicesList(0);
    if (devices !== undefined) assert.equal(devices, '[{"deviceId": "c-0", "deviceName": "Cam"}]');
    obj.setBeautyStyle(1, 0.5, 0.5, 0.5);
    obj.muteRemoteAudio('u' + i, true);
    if (typeof obj.checkMatrixSupport() !== 'boolean') throw new Error('checkMatrixSupport');
    await new Promise((r) => setImmediate(r));
  }
  parentPort?.postMessage(seen);
`;

const SCENARIOS = {
  // Workers list sources and devices while the main thread destroys and
  // re-creates the engine instance and 4 engine threads fire events.
  async 'workers-while-destroying'(h) {
    const sources = configure(h);
    const main = new h.LumoraRtcObjectWrap();
    h.engine.startBurst({ threads: 4, perThread: 2000, rate: 4000, name: 'onEnterRoom', args: [1] });
    const workers = [0, 1, 2, 3].map(() => startWorker(WORKER_LOOP, { calls: 40, sources }));
    const ends = workers.map(exited);
    let done = false;
    Promise.all(ends).then(() => { done = true; });
    let cycles = 0;
    while (!done) {
      main.destroy();
      await new Promise((r) => setTimeout(r, 2));
      const again = new h.LumoraRtcObjectWrap();
      again.getDevicesList(0);
      await new Promise((r) => setTimeout(r, 3));
      ++cycles;
    }
    const codes = await Promise.all(ends);
    assert.deepEqual(codes, [0, 0, 0, 0]);
    h.engine.stopBursts();
    assert.equal(h.engine.status().outstandingLists, 0, 'a handed-out list was never released');
    assert.ok(cycles > 0);
    console.log(JSON.stringify({ cycles }));
  },

  // A Worker terminated while it keeps listing; the main thread goes on.
  async 'terminate-while-listing'(h) {
    const sources = configure(h);
    const main = new h.LumoraRtcObjectWrap();
    h.engine.startBurst({ threads: 2, perThread: 1000, rate: 2000, name: 'onEnterRoom', args: [2] });
    for (let round = 0; round < 3; ++round) {
      const worker = startWorker(WORKER_LOOP, { calls: 100000, sources });
      await new Promise((r) => setTimeout(r, 150));
      await worker.terminate();
      const list = main.getScreenCaptureSources(160, 90, 16, 16);
      assert.deepEqual(list, sources);
    }
    h.engine.stopBursts();
    assert.equal(h.engine.status().outstandingLists, 0);
    main.destroy();
  },

  // A Worker terminated while it calls every method with arguments whose
  // conversion takes a while, so that the termination lands inside one: the
  // conversion fails, and the method must end quietly, never with node's
  // fatal error.
  async 'terminate-inside-conversions'(h) {
    // No render window may appear on a display of the machine running the tests.
    delete process.env.DISPLAY;
    configure(h);
    const main = new h.LumoraRtcObjectWrap();
    h.engine.startBurst({ threads: 2, perThread: 1000, rate: 2000, name: 'onEnterRoom', args: [4] });
    const CALLER = `
      const spin = () => { const end = Date.now() + 2; while (Date.now() < end); };
      const slow = { valueOf() { spin(); return 1; }, toString() { spin(); return 'slow'; } };
      const methods = h.METHODS.filter((m) => m !== 'destroy');
      let announced = false;
      for (;;) {
        const obj = new h.LumoraRtcObjectWrap();
        for (const m of methods) {
          try { obj[m](slow, slow, slow, slow, slow, slow, slow, slow, slow); } catch {}
          if (!announced) { announced = true; parentPort.postMessage('calling'); }
        }
      }
    `;
    for (let round = 0; round < 12; ++round) {
      const worker = startWorker(CALLER);
      await new Promise((r) => worker.once('message', r));
      await new Promise((r) => setTimeout(r, 10 + 9 * round));
      await worker.terminate();
      assert.equal(main.getDevicesList(0), '[{"deviceId": "c-0", "deviceName": "Cam"}]');
    }
    h.engine.stopBursts();
    main.destroy();
  },

  // Objects collected while events flow and the methods are called.
  async 'collect-while-firing'(h) {
    configure(h);
    h.engine.startBurst({ threads: 4, perThread: 2000, rate: 8000, name: 'onEnterRoom', args: [3] });
    const keep = new h.LumoraRtcObjectWrap();
    const events = h.collector();
    keep.setCallback(events.fn);
    for (let i = 0; i < 200; ++i) {
      const o = new h.LumoraRtcObjectWrap();
      o.getScreenCaptureSources(160, 90, 16, 16);
      o.startMicDeviceTest(1, true);
      o.setThinFaceLevel(i / 200);
      if (i % 20 === 0) {
        global.gc();
        await new Promise((r) => setImmediate(r));
      }
    }
    global.gc();
    await h.waitFor(() => events.events.length > 0, 10000, 'events while objects were collected');
    h.engine.stopBursts();
    keep.removeCallback();
    keep.destroy();
    assert.equal(h.engine.status().outstandingLists, 0);
  },
};

if (process.env.QV_SCENARIO) {
  runScenario(SCENARIOS, require('./support/harness'), WRONG);
} else {
  for (const scenario of Object.keys(SCENARIOS)) {
    test(scenario, async (t) => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-methods-env-'));
      const result = await runChild(__filename, { env: { QV_SCENARIO: scenario }, nodeArgs: ['--expose-gc'], timeoutMs: 90000, cwd: dir });
      const output = `\n--- stdout\n${result.stdout.slice(-4000)}\n--- stderr\n${result.stderr.slice(-4000)}`;
      assert.equal(result.timedOut, false, `hung${output}`);
      assert.equal(result.signal, null, `ended by a signal${output}`);
      assert.equal(result.code, 0, `exit code${output}`);
      const figures = result.stdout.split('\n').find((l) => l.startsWith('{'));
      if (figures) t.diagnostic(figures);
      fs.rmSync(dir, { recursive: true, force: true });
    });
  }
}
