'use strict';
// The add-on across JavaScript environments (second loads, Workers that end
// or are terminated) and against a hostile caller. Each scenario runs in its
// own child process with a deadline and says in its exit code whether what it
// saw was right; the parent checks the exit, the signal and the dumps.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runChild } = require('./support/child');

// Exit code of a scenario that saw something wrong (it prints what).
const WRONG = 3;

// ---- child side ----

function startWorker(body, workerData = {}) {
  const { Worker } = require('node:worker_threads');
  const harness = path.join(__dirname, 'support', 'harness.js');
  const code = `
    const h = require(${JSON.stringify(harness)});
    const { parentPort, workerData } = require('node:worker_threads');
    (async () => { ${body} })().catch((err) => { console.error(err); process.exit(${WRONG}); });`;
  const worker = new Worker(code, { eval: true, workerData });
  // Listened to from the start: when a Worker ends, node hands over its last
  // messages and its exit in one go, before a listener added later exists.
  worker.exited = new Promise((resolve) => worker.once('exit', resolve));
  const messages = [];
  const waiting = [];
  worker.on('message', (m) => (waiting.length > 0 ? waiting.shift()(m) : messages.push(m)));
  worker.nextMessage = () => (messages.length > 0
    ? Promise.resolve(messages.shift())
    : new Promise((resolve) => waiting.push(resolve)));
  return worker;
}

function exited(worker) {
  return worker.exited;
}

function nextMessage(worker) {
  return worker.nextMessage();
}

function threadCount() {
  return Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
}

function int1s(events) {
  return events.map((e) => e[1]);
}

const SCENARIOS = {
  // 1: the module entry runs again in the same environment
  async 'load-twice'(h) {
    const one = { exports: {} };
    const two = { exports: {} };
    process.dlopen(one, h.addonPath);
    process.dlopen(two, h.addonPath);
    const first = require(h.addonPath);
    delete require.cache[require.resolve(h.addonPath)];
    const second = require(h.addonPath);
    const classes = [one.exports, two.exports, first, second].map((e) => e.LumoraRtcObjectWrap);
    assert.equal(new Set(classes).size, 4, 'each load defines its own class');
    const objects = classes.map((C) => new C());
    const events = h.collector();
    objects[3].setCallback(events.fn);
    h.engine.fireOnEngineThread('onEnterRoom', [7]);
    await h.waitFor(() => events.events.length >= 1, 10000, 'an event through the fourth load');
    assert.equal(events.events[0][1], 7);
    objects[0].removeCallback();
    objects[1].destroy();
  },

  // 2: only a Worker used the add-on; the engine fires after it has ended
  async 'worker-object-then-event'(h) {
    const worker = startWorker('new h.LumoraRtcObjectWrap();');
    assert.equal(await exited(worker), 0);
    assert.equal(h.engine.status().callbacks, 0, 'the Worker left its callback object registered');
    h.engine.fireOnEngineThread('onEnterRoom', [1]);
  },

  // 3: only a Worker loaded the add-on; the process then ends normally
  async 'worker-require-then-exit'() {
    const worker = startWorker('h.loadAddon();');
    assert.equal(await exited(worker), 0);
  },

  // 4: Workers terminated while they receive events from 8 engine threads
  async 'terminate-while-firing'(h) {
    h.engine.startBurst({ threads: 8, perThread: 100000000, rate: 0, name: 'onEnterRoom', args: [1] });
    for (let i = 0; i < 3; ++i) {
      const worker = startWorker(`
        const obj = new h.LumoraRtcObjectWrap();
        let seen = 0;
        obj.setCallback(() => { if (++seen === 1000) parentPort.postMessage('flowing'); });`);
      assert.equal(await nextMessage(worker), 'flowing');
      await worker.terminate();
    }
    h.engine.stopBursts();
  },

  // 5: the main thread's delivery outlives a Worker that used the add-on
  async 'main-delivers-worker-leaves'(h) {
    const obj = new h.LumoraRtcObjectWrap();
    const events = h.collector();
    obj.setCallback(events.fn);
    const worker = startWorker('new h.LumoraRtcObjectWrap();');
    assert.equal(await exited(worker), 0);
    h.engine.fireOnEngineThread('onEnterRoom', [5]);
    await h.waitFor(() => events.events.length >= 1, 10000, 'an event after the Worker ended');
    assert.deepEqual(int1s(events.events), [5], 'one event: the Worker\'s callback object is gone');
    obj.removeCallback();
    obj.destroy();
  },

  // 6: four Workers construct and destroy at once while the engine fires
  async 'concurrent-destroy'(h) {
    h.engine.startBurst({ threads: 2, perThread: 100000000, rate: 0, name: 'onEnterRoom', args: [1] });
    const workers = Array.from({ length: 4 }, () => startWorker(`
      for (let i = 0; i < 300; ++i) {
        const obj = new h.LumoraRtcObjectWrap();
        obj.destroy();
      }`));
    assert.deepEqual(await Promise.all(workers.map(exited)), [0, 0, 0, 0]);
    h.engine.stopBursts();
  },

  // 7: an engine text longer than a JavaScript string can be
  async 'long-engine-text'(h) {
    const obj = new h.LumoraRtcObjectWrap();
    obj.setLogDirPath(process.env.QV_LOG_DIR);
    obj.setLogLevel('error');  // the info line would copy the text once more
    const events = h.collector();
    obj.setCallback(events.fn);
    h.engine.fireOnEngineThread('onError', [1, { $repeat: 'x', $times: 600 * 1000 * 1000 }]);
    h.engine.fireOnEngineThread('onError', [2, 'after']);
    await h.waitFor(() => events.events.length === 2, 60000, 'both events');
    assert.deepEqual(events.events.map((e) => [e[1], e[6]]), [[1, ''], [2, 'after']]);
    obj.removeCallback();
    obj.destroy();
  },

  // 8: setCallback right after removeCallback, outside and inside the callback
  async 'remove-then-set'(h) {
    const obj = new h.LumoraRtcObjectWrap();
    const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
    const outside = [];
    const inside = [];
    for (let i = 0; i < 5; ++i) {
      let seen = 0;
      obj.setCallback(() => { ++seen; });
      h.engine.fireOnEngineThread('onEnterRoom', [i]);
      await h.waitFor(() => seen === 1, 10000, 'an event');
      const t0 = process.hrtime.bigint();
      obj.removeCallback();
      obj.setCallback(() => {});
      outside.push(ms(t0));
      obj.removeCallback();
    }
    for (let i = 0; i < 5; ++i) {
      let took;
      obj.setCallback(() => {
        if (took !== undefined) return;
        const t0 = process.hrtime.bigint();
        obj.removeCallback();
        obj.setCallback(() => {});
        took = ms(t0);
      });
      h.engine.fireOnEngineThread('onEnterRoom', [i]);
      await h.waitFor(() => took !== undefined, 10000, 'the hand-over in the callback');
      inside.push(took);
      obj.removeCallback();
    }
    console.log(JSON.stringify({ outside, inside }));
    // The queue wait is 200 ms: the best of five must be far below it.
    assert.ok(Math.min(...outside) < 100, `outside a callback: ${outside}`);
    assert.ok(Math.min(...inside) < 100, `inside a callback: ${inside}`);
    obj.destroy();
  },

  // 9: a text argument larger than the memory left (run with ulimit -v)
  async 'huge-text-argument'(h) {
    const obj = new h.LumoraRtcObjectWrap();
    const text = 'x'.repeat(400 * 1000 * 1000);
    text.charCodeAt(text.length - 1);  // made flat here, where JavaScript allocates it
    let thrown = null;
    try {
      obj.setLogDirPath(text);
    } catch (err) {
      thrown = err;
    }
    assert.ok(thrown instanceof Error, 'a JavaScript error');
    obj.setLogLevel('info');  // the add-on still works
    obj.destroy();
  },

  // 10: a stack overflow on an engine thread (the handler was installed on
  // the JavaScript thread)
  async 'stack-overflow-on-engine-thread'(h) {
    const obj = new h.LumoraRtcObjectWrap();
    obj.setLogDirPath(process.env.QV_LOG_DIR);
    h.engine.crash('stack-overflow', true);
  },

  // 11: a NUL inside the log directory path
  async 'nul-in-path'(h) {
    const obj = new h.LumoraRtcObjectWrap();
    obj.setLogLevel('info');
    obj.setLogDirPath(process.env.QV_LOG_DIR);
    const other = path.join(process.env.QV_LOG_DIR, 'other');
    fs.mkdirSync(other);
    h.engine.clearCalls();
    obj.setLogDirPath(`${other}\0tail`);
    assert.deepEqual(h.engine.calls().filter((c) => c.name === 'setLogDirPath').map((c) => c.args[0]), [],
      'the engine was given a path');
    assert.deepEqual(fs.readdirSync(other), [], 'the path cut at the NUL was used');
    obj.destroy();
  },

  // A Worker sets its own callback while the main thread has one.
  async 'worker-own-callback'(h) {
    const obj = new h.LumoraRtcObjectWrap();
    const events = h.collector();
    obj.setCallback(events.fn);
    // The main thread's callback is set: the Worker's is not used.
    const first = startWorker(`
      const obj = new h.LumoraRtcObjectWrap();
      let seen = 0;
      obj.setCallback(() => { ++seen; });
      parentPort.postMessage('set');
      parentPort.once('message', () => { parentPort.postMessage(seen); parentPort.close(); });`);
    assert.equal(await nextMessage(first), 'set');
    h.engine.fireOnEngineThread('onEnterRoom', [11]);
    await h.waitFor(() => int1s(events.events).includes(11), 10000, 'event 11 on the main thread');
    first.postMessage('count');
    assert.equal(await nextMessage(first), 0, 'the first Worker received events');
    assert.equal(await exited(first), 0);
    h.engine.fireOnEngineThread('onEnterRoom', [12]);
    await h.waitFor(() => int1s(events.events).includes(12), 10000, 'event 12 after the Worker ended');
    // The main thread lets go: a second Worker's callback takes over.
    obj.removeCallback();
    const second = startWorker(`
      const obj = new h.LumoraRtcObjectWrap();
      obj.setCallback((name, int1) => { if (int1 === 13) parentPort.postMessage('got 13'); });
      parentPort.postMessage('set');
      parentPort.once('message', () => { obj.removeCallback(); parentPort.close(); });`);
    assert.equal(await nextMessage(second), 'set');
    h.engine.fireOnEngineThread('onEnterRoom', [13]);
    assert.equal(await nextMessage(second), 'got 13');
    second.postMessage('stop');
    assert.equal(await exited(second), 0);
    h.engine.fireOnEngineThread('onEnterRoom', [14]);  // stopped: dropped
    obj.setCallback(events.fn);
    h.engine.fireOnEngineThread('onEnterRoom', [15]);
    await h.waitFor(() => int1s(events.events).includes(15), 10000, 'event 15 on the main thread again');
    const seen = new Set(int1s(events.events));
    assert.ok(!seen.has(13) && !seen.has(14), `main thread saw ${[...seen]}`);
    obj.removeCallback();
    obj.destroy();
  },

  // Workers collect objects they never destroyed, while engine threads fire
  // into the objects' callback objects, and then end by themselves.
  async 'worker-collects-while-firing'(h) {
    // The main thread takes the events (each engine event reaches every
    // registered callback object), so that they do not pile up.
    const obj = new h.LumoraRtcObjectWrap();
    obj.setCallback(() => {});
    h.engine.startBurst({ threads: 4, perThread: 100000000, rate: 2000, name: 'onEnterRoom', args: [1] });
    const workers = Array.from({ length: 3 }, () => startWorker(`
      for (let i = 0; i < 20; ++i) new h.LumoraRtcObjectWrap();
      for (let i = 0; i < 5; ++i) {
        global.gc();
        await new Promise((r) => setImmediate(r));
      }`));
    assert.deepEqual(await Promise.all(workers.map(exited)), [0, 0, 0]);
    h.engine.stopBursts();
    assert.equal(h.engine.status().callbacks, 1, 'the Workers left callback objects registered');
    obj.removeCallback();
    obj.destroy();
  },

  // Workers load the add-on, receive events and go, 20 times over, while the
  // engine keeps firing; memory and threads come back.
  async 'load-unload-cycles'(h) {
    const CYCLES = 20;
    const RSS_BOUND = 64 * 1024 * 1024;
    const THREAD_BOUND = 2;
    h.engine.startBurst({ threads: 2, perThread: 100000000, rate: 4000, name: 'onEnterRoom', args: [1] });
    let base = null;
    for (let i = 0; i < CYCLES; ++i) {
      const worker = startWorker(`
        const obj = new h.LumoraRtcObjectWrap();
        let seen = 0;
        obj.setCallback(() => {
          if (++seen !== 50) return;
          if (workerData.terminate) parentPort.postMessage('flowing');
          else process.exit(0);
        });`, { terminate: i % 2 === 1 });
      if (i % 2 === 1) {
        assert.equal(await nextMessage(worker), 'flowing');
        await worker.terminate();
      } else {
        assert.equal(await exited(worker), 0);
      }
      if (i === 0) {
        global.gc();
        base = { rss: process.memoryUsage().rss, threads: threadCount() };
      }
    }
    h.engine.stopBursts();
    global.gc();
    await h.waitFor(() => threadCount() <= base.threads + THREAD_BOUND, 10000, 'threads back');
    const end = { rss: process.memoryUsage().rss, threads: threadCount() };
    console.log(JSON.stringify({ base, end }));
    assert.ok(end.rss <= base.rss + RSS_BOUND, `RSS grew by ${(end.rss - base.rss) >> 20} MiB`);
  },
};

if (process.env.QV_SCENARIO) {
  const h = require('./support/harness');
  SCENARIOS[process.env.QV_SCENARIO](h).then(
    () => console.log('scenario done'),
    (err) => {
      console.error(err);
      process.exit(WRONG);
    },
  );
} else {
  const logText = (dir) => fs.readdirSync(dir)
    .filter((f) => f.startsWith('electron_rtc'))
    .map((f) => fs.readFileSync(path.join(dir, f), 'utf8'))
    .join('');
  const dumpsIn = (dir) => (fs.existsSync(path.join(dir, 'Dump')) ? fs.readdirSync(path.join(dir, 'Dump')) : []);

  // Every case: ends by itself within its deadline, with the exit code (or
  // the signal) given, and leaves the dumps given (none unless said).
  const CASES = [
    { scenario: 'load-twice', what: 'the module loaded twice into one environment' },
    { scenario: 'worker-object-then-event', what: 'an engine event after the only Worker that used the add-on ended' },
    { scenario: 'worker-require-then-exit', what: 'the process ends after a Worker loaded the add-on' },
    { scenario: 'terminate-while-firing', what: 'worker.terminate() while 8 engine threads fire' },
    { scenario: 'main-delivers-worker-leaves', what: 'the main thread keeps its events when a Worker ends' },
    { scenario: 'concurrent-destroy', what: '4 Workers construct and destroy at once' },
    {
      scenario: 'long-engine-text', what: 'an engine text of 600 MB arrives as ""', timeoutMs: 120000,
      log: /CallJsEvent str1 of onError \(600000000 bytes\) not passed, given as empty text/,
    },
    { scenario: 'remove-then-set', what: 'setCallback after removeCallback does not wait out the queue wait' },
    {
      scenario: 'huge-text-argument', what: 'a 400 M-character argument under ulimit -v is a JavaScript error',
      memoryLimitKb: 2000000,
    },
    {
      scenario: 'stack-overflow-on-engine-thread', what: 'a stack overflow on an engine thread leaves a dump',
      signal: 'SIGSEGV', dumps: 1,
    },
    {
      scenario: 'nul-in-path', what: 'a NUL in setLogDirPath is refused',
      log: /\[error\] : setLogDirPath: path holds a NUL character, refused/,
    },
    { scenario: 'worker-own-callback', what: 'a Worker with its own callback while the main thread has one' },
    { scenario: 'worker-collects-while-firing', what: 'Workers collect undestroyed objects while engine threads fire' },
    { scenario: 'load-unload-cycles', what: '20 load/unload cycles of a Worker with events flowing', timeoutMs: 120000 },
  ];

  for (const c of CASES) {
    test(c.what, async (t) => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-env-'));
      const result = await runChild(__filename, {
        env: { QV_SCENARIO: c.scenario, QV_LOG_DIR: dir },
        nodeArgs: ['--expose-gc'],
        timeoutMs: c.timeoutMs ?? 60000,
        memoryLimitKb: c.memoryLimitKb ?? 0,
      });
      const output = `\n--- stdout\n${result.stdout.slice(-4000)}\n--- stderr\n${result.stderr.slice(-4000)}`;
      assert.equal(result.timedOut, false, `hung${output}`);
      assert.equal(result.signal, c.signal ?? null, `ended by a signal${output}`);
      if (!c.signal) assert.equal(result.code, 0, `exit code${output}`);
      assert.equal(dumpsIn(dir).length, c.dumps ?? 0, `crash dumps${output}`);
      if (c.log) assert.match(logText(dir), c.log);
      const figures = result.stdout.split('\n').find((l) => l.startsWith('{'));
      if (figures) t.diagnostic(figures);
      fs.rmSync(dir, { recursive: true, force: true });
    });
  }
}
