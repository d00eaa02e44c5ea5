'use strict';
// Render windows on a private Xvfb, read back from the test's own X
// connection: createVideoRenderView, setWindowPos, deleteVideoRenderView and
// setViewLayerConfig, with and without an engine instance; without a display
// at all, with a display that never answers, and from the main thread and a
// Worker at once (in child processes).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runChild } = require('./support/child');
const { addonLog } = require('./support/addon_log');
const { startSilentDisplay } = require('./support/silent_display');

const CLASS_NAME = /^[0-9A-F]{32}$/;

// ---- child side ----

// A Worker that loads the add-on through the harness and runs `body` with
// `h`, `workerData` and `parentPort` in scope.
function startWorker(body, workerData) {
  const { Worker } = require('node:worker_threads');
  const harness = path.join(__dirname, 'support', 'harness.js');
  const code = `
    const h = require(${JSON.stringify(harness)});
    const { parentPort, workerData } = require('node:worker_threads');
    (async () => { ${body} })().catch((err) => { console.error(err); process.exit(3); });`;
  const worker = new Worker(code, { eval: true, workerData });
  worker.firstMessage = new Promise((resolve) => worker.once('message', resolve));
  worker.exited = new Promise((resolve) => worker.once('exit', resolve));
  return worker;
}

// Each prints one JSON line for the parent to check.
const SCENARIOS = {
  // DISPLAY as the parent process set it (unset, or a display nobody serves)
  async 'no-display'(h) {
    const obj = new h.LumoraRtcObjectWrap();
    const log = addonLog(obj, 'info');
    log.mark();
    const handle = obj.createVideoRenderView(0, 0, 0, 100, 100);
    obj.setWindowPos(handle, 1, 1, 1, 1);
    obj.deleteVideoRenderView(handle);
    console.log(JSON.stringify({ handle, entries: log.entries() }));
    log.remove();
    obj.destroy();
  },

  // DISPLAY names a server that accepts the connection and never answers.
  async 'silent-display'(h) {
    const silent = await startSilentDisplay();
    process.env.DISPLAY = silent.display;
    const obj = new h.LumoraRtcObjectWrap();
    const log = addonLog(obj, 'info');
    log.mark();
    const handle = obj.createVideoRenderView(0, 0, 0, 100, 100);
    const again = obj.createVideoRenderView(0, 0, 0, 100, 100);
    // The connection is seen here once the event loop runs again.
    const asked = await h.waitFor(() => silent.accepted() >= 1, 10000, 'a connection').then(() => true, () => false);
    console.log(JSON.stringify({ handle, again, asked, entries: log.entries() }));
    log.remove();
    obj.destroy();
    await silent.close();
  },

  // A Worker's createVideoRenderView waits for a silent display while the
  // main thread calls the other window methods.
  async 'silent-display-worker'(h) {
    const silent = await startSilentDisplay();
    process.env.DISPLAY = silent.display;  // the process's environment, which the Worker's call reads
    const returned = new Int32Array(new SharedArrayBuffer(4));
    const worker = startWorker(`
      const obj = new h.LumoraRtcObjectWrap();
      const handle = obj.createVideoRenderView(0, 0, 0, 100, 100);
      Atomics.store(workerData.returned, 0, 1);
      parentPort.postMessage(handle);`, { returned });
    await silent.firstConnection;  // the Worker's call is opening the display now
    const obj = new h.LumoraRtcObjectWrap();
    obj.setWindowPos(12345, 1, 2, 3, 4);
    obj.deleteVideoRenderView(12345);
    obj.setViewLayerConfig(4);
    const workerReturnedFirst = Atomics.load(returned, 0) === 1;
    const workerHandle = await worker.firstMessage;
    const code = await worker.exited;
    console.log(JSON.stringify({ workerReturnedFirst, workerHandle, code }));
    obj.destroy();
    await silent.close();
  },

  // The main thread and two Workers make, move and delete windows in one
  // parent at the same time; afterwards the server holds exactly what each
  // asked for.
  async 'windows-from-threads'(h) {
    const probe = require(path.join(process.env.QV_ADDON_DIR, 'qv_x11_probe.node'));
    assert.ok(probe.open(process.env.DISPLAY));
    const parent = probe.makeParent(640, 480);
    const root = probe.inspect(parent).root;
    const topLevel = probe.children(root).sort();
    const ROUNDS = 500;
    const WORKERS = 2;
    // Window i of thread t: made at one place, moved twice, the second time
    // to a place of its own, and every third one deleted; between them, a
    // window asked for in a parent that is no window, whose error must reach
    // that call and no other.
    const body = `
      const { parent, t, threads, rounds, gate } = workerData;
      const obj = new h.LumoraRtcObjectWrap();
      Atomics.add(gate, 0, 1);
      while (Atomics.load(gate, 0) < threads) {}  // all start together
      const made = [];
      for (let i = 0; i < rounds; i += 1) {
        const view = obj.createVideoRenderView(parent, 0, 0, 5, 5);
        const want = [i % 300, t * 100 + (i % 50), 10 + (i % 30), 10 + t];
        obj.setWindowPos(view, 1, 1, 1, 1);
        obj.setWindowPos(view, ...want);
        const deleted = i % 3 === 2;
        if (deleted) obj.deleteVideoRenderView(view);
        made.push({ view, want, deleted });
        const stray = obj.createVideoRenderView(12345, 0, 0, 5, 5);
        if (stray !== 0) made.push({ view: stray, stray: true });
      }
      return made;`;
    const gate = new Int32Array(new SharedArrayBuffer(4));
    const data = (t) => ({ parent, t, threads: WORKERS + 1, rounds: ROUNDS, gate });
    const workers = [];
    for (let t = 1; t <= WORKERS; t += 1) {
      workers.push(startWorker(`parentPort.postMessage((() => { ${body} })());`, data(t)));
    }
    const run = new Function('h', 'workerData', body);  // eslint-disable-line no-new-func
    await h.waitFor(() => Atomics.load(gate, 0) >= WORKERS, 10000, 'the Workers at the start line');
    const made = run(h, data(0));
    for (const worker of workers) {
      made.push(...await worker.firstMessage);
      assert.equal(await worker.exited, 0);
    }
    const wrong = made.filter((w) => w.stray).map((w) => `${w.view} made in a parent that is no window`);
    const all = made.filter((w) => !w.stray);
    const views = new Set(all.map((w) => w.view));
    if (views.size !== all.length || views.has(0)) wrong.push(`handles: ${views.size} distinct of ${all.length}`);
    for (const w of all) {
      const f = probe.inspect(w.view);
      if (w.deleted) {
        if (f.exists) wrong.push(`${w.view} was deleted but exists`);
      } else if (!f.exists || f.parent !== parent || JSON.stringify([f.x, f.y, f.width, f.height]) !== JSON.stringify(w.want)) {
        wrong.push(`${w.view}: want ${w.want} in ${parent}, got ${JSON.stringify(f)}`);
      }
    }
    const survivors = all.filter((w) => !w.deleted).map((w) => w.view).sort();
    const children = probe.children(parent).sort();
    if (JSON.stringify(children) !== JSON.stringify(survivors)) wrong.push(`children of the parent: ${children.length}, want ${survivors.length}`);
    if (JSON.stringify(probe.children(root).sort()) !== JSON.stringify(topLevel)) wrong.push('windows were left at the root');
    console.log(JSON.stringify({ wrong: wrong.slice(0, 10), count: all.length }));
  },
};

if (process.env.QV_SCENARIO) {
  const h = require('./support/harness');
  h.useTempCwd();
  SCENARIOS[process.env.QV_SCENARIO](h).catch((err) => {
    console.error(err);
    process.exit(3);
  });
} else {
  const { loadAddon, engine, useTempCwd } = require('./support/harness');
  const { startXvfb } = require('./support/xvfb');
  const probe = require(path.join(process.env.QV_ADDON_DIR, 'qv_x11_probe.node'));
  useTempCwd();

  let server;
  let obj;
  let log;
  let parent;
  test.before(async () => {
    server = await startXvfb();
    process.env.DISPLAY = server.display;  // before the add-on's first window call
    assert.ok(probe.open(server.display));
    parent = probe.makeParent(640, 480);
    obj = new (loadAddon().LumoraRtcObjectWrap)();
    log = addonLog(obj, 'info');
  });
  test.after(async () => {
    if (obj) obj.destroy();
    if (log) log.remove();
    if (server) await server.stop();
  });

  test('a new render window is a mapped, click-through, opaque, white pop-up inside its parent', () => {
    log.mark();
    const view = obj.createVideoRenderView(parent, 10, 20, 160, 90);
    assert.ok(Number.isInteger(view) && view > 0, String(view));
    const w = probe.inspect(view);
    assert.equal(w.exists, true);
    assert.equal(w.mapped, true);
    assert.equal(w.parent, parent);
    assert.equal(w.overrideRedirect, true);
    assert.match(w.className, CLASS_NAME);
    assert.equal(w.classClass, w.className);
    assert.equal(w.opacity, 0xFFFFFFFF);
    assert.equal(w.above, true);
    assert.equal(w.inputRectangles, 0);
    assert.equal(w.centrePixel, w.whitePixel);
    assert.deepEqual([w.x, w.y, w.width, w.height], [10, 20, 160, 90]);
    assert.deepEqual(log.messages(), [`CreateWindowEx pChildWindow:${view}`]);
  });

  test('two windows get two class names; zero size still gives a window', () => {
    const a = obj.createVideoRenderView(parent, 0, 0, 0, 0);
    const b = obj.createVideoRenderView(parent, 0, 0, 0, 0);
    assert.ok(a > 0 && b > 0 && a !== b);
    const wa = probe.inspect(a);
    const wb = probe.inspect(b);
    assert.match(wa.className, CLASS_NAME);
    assert.match(wb.className, CLASS_NAME);
    assert.notEqual(wa.className, wb.className);
    assert.deepEqual([wa.width, wa.height], [1, 1]);
  });

  test('setWindowPos moves and resizes the window, with its two lines; sizes beyond X are clamped', () => {
    const view = obj.createVideoRenderView(parent, 0, 0, 50, 50);
    log.mark();
    obj.setWindowPos(view, 33, 44, 320, 240);
    let w = probe.inspect(view);
    assert.deepEqual([w.x, w.y, w.width, w.height], [33, 44, 320, 240]);
    assert.deepEqual(log.messages(), [
      `setVideoRenderViewPos rend_view:${view},x:33,y:44,width:320,height:240`,
      `setVideoRenderViewPos rend_view:${view},end`,
    ]);
    const MAX = 2 ** 31 - 1;
    obj.setWindowPos(view, MAX, MAX, MAX, MAX);  // x + width overflows int32
    w = probe.inspect(view);
    assert.deepEqual([w.x, w.y, w.width, w.height], [32767, 32767, 32767, 32767]);
    obj.setWindowPos(view, -5, -6, -7, 0);
    w = probe.inspect(view);
    assert.deepEqual([w.x, w.y, w.width, w.height], [-5, -6, 1, 1]);
  });

  test('handles that are no window of the add-on are left alone and nothing is written', () => {
    const view = obj.createVideoRenderView(parent, 0, 0, 50, 50);
    obj.deleteVideoRenderView(view);
    assert.equal(probe.inspect(view).exists, false);
    log.mark();
    for (const handle of [0, view, 12345, parent, -1, 'x', undefined]) {
      obj.setWindowPos(handle, 1, 2, 3, 4);
      obj.deleteVideoRenderView(handle);
    }
    assert.deepEqual(log.messages(), []);
    const p = probe.inspect(parent);
    assert.equal(p.exists, true);
    assert.deepEqual([p.x, p.y, p.width, p.height], [0, 0, 640, 480]);
  });

  test('a parent that cannot hold the window gives 0 and the error line, and leaves no window behind', () => {
    const gone = probe.makeParent(10, 10);
    probe.destroyWindow(gone);
    const root = probe.inspect(parent).root;
    for (const [badParent, error] of [[12345, 3], [0x7ffffff0, 3], [gone, 3], [probe.makeInputOnly(), 8]]) {
      const topLevel = probe.children(root);
      log.mark();
      const view = obj.createVideoRenderView(badParent, 0, 0, 50, 50);
      assert.equal(view, 0, `parent ${badParent}`);
      assert.deepEqual(log.entries(), [
        { level: 'error', message: `CreateWindowEx err:${error}` },
        { level: 'info', message: 'CreateWindowEx pChildWindow:0' },
      ]);
      assert.deepEqual(probe.children(root), topLevel, `a window was left behind for parent ${badParent}`);
    }
    assert.ok(obj.createVideoRenderView(parent, 0, 0, 50, 50) > 0, 'the next window is made');
  });

  test('a window gone with its parent is no longer touched', () => {
    const ownParent = probe.makeParent(100, 100);
    const view = obj.createVideoRenderView(ownParent, 0, 0, 50, 50);
    probe.destroyWindow(ownParent);
    log.mark();
    obj.setWindowPos(view, 1, 2, 3, 4);
    obj.deleteVideoRenderView(view);
    assert.deepEqual(log.messages(), []);
  });

  test('setViewLayerConfig writes its line and changes no window', () => {
    const view = obj.createVideoRenderView(parent, 5, 5, 60, 40);
    const before = probe.inspect(view);
    log.mark();
    obj.setViewLayerConfig(8);
    assert.deepEqual(log.messages(), ['setViewLayerConfig [cornerRadius:8]']);
    assert.deepEqual(probe.inspect(view), before);
  });

  test('all four work after destroy', () => {
    obj.destroy();
    assert.equal(engine.status().instance_alive, false);
    log.mark();
    const view = obj.createVideoRenderView(parent, 1, 2, 30, 40);
    assert.ok(view > 0);
    obj.setWindowPos(view, 3, 4, 50, 60);
    const w = probe.inspect(view);
    assert.deepEqual([w.x, w.y, w.width, w.height, w.parent], [3, 4, 50, 60, parent]);
    obj.setViewLayerConfig(2);
    obj.deleteVideoRenderView(view);
    assert.equal(probe.inspect(view).exists, false);
    assert.deepEqual(log.messages(), [
      `CreateWindowEx pChildWindow:${view}`,
      `setVideoRenderViewPos rend_view:${view},x:3,y:4,width:50,height:60`,
      `setVideoRenderViewPos rend_view:${view},end`,
      'setViewLayerConfig [cornerRadius:2]',
    ]);
  });

  // Far longer than opening a display may take; only a hang gets there.
  const HUNG_MS = 30000;

  test('a display that never answers: 0 and the error line, twice, and the process carries on', async () => {
    const result = await runChild(__filename, { env: { QV_SCENARIO: 'silent-display' }, timeoutMs: HUNG_MS });
    assert.equal(result.timedOut, false, 'createVideoRenderView waited for the display without end');
    assert.equal(result.code, 0, result.stderr);
    const out = JSON.parse(result.stdout.trim().split('\n').pop());
    assert.equal(out.handle, 0);
    assert.equal(out.again, 0);
    assert.equal(out.asked, true, 'the display was never asked');
    const failed = [
      { level: 'error', message: 'CreateWindowEx err:-1' },
      { level: 'info', message: 'CreateWindowEx pChildWindow:0' },
    ];
    assert.deepEqual(out.entries, [...failed, ...failed]);
  });

  test('while a Worker waits for a display that never answers, the main thread\'s window calls do not wait', async () => {
    const result = await runChild(__filename, { env: { QV_SCENARIO: 'silent-display-worker' }, timeoutMs: HUNG_MS });
    assert.equal(result.timedOut, false, 'a window call waited for the display without end');
    assert.equal(result.code, 0, result.stderr);
    const out = JSON.parse(result.stdout.trim().split('\n').pop());
    assert.equal(out.workerReturnedFirst, false, 'the main thread\'s calls returned only once the Worker\'s open had given up');
    assert.equal(out.workerHandle, 0);
    assert.equal(out.code, 0);
  });

  test('the main thread and Workers make, move and delete windows at once and the server holds what each asked for', async () => {
    const result = await runChild(__filename, {
      env: { QV_SCENARIO: 'windows-from-threads', DISPLAY: server.display },
      timeoutMs: 120000,
    });
    assert.equal(result.timedOut, false, result.stderr);
    assert.equal(result.code, 0, result.stderr);
    const out = JSON.parse(result.stdout.trim().split('\n').pop());
    assert.deepEqual(out.wrong, []);
    assert.equal(out.count, 1500);
  });

  for (const [what, display] of [['DISPLAY unset', undefined], ['a display nobody serves', ':65001']]) {
    test(`without a display (${what}): 0 and the error line, and the process carries on`, async () => {
      const env = { QV_SCENARIO: 'no-display' };
      const saved = process.env.DISPLAY;
      delete process.env.DISPLAY;  // runChild passes process.env on
      if (display) env.DISPLAY = display;
      const result = await runChild(__filename, { env, timeoutMs: 20000 });
      process.env.DISPLAY = saved;
      assert.equal(result.timedOut, false, result.stderr);
      assert.equal(result.code, 0, result.stderr);
      const out = JSON.parse(result.stdout.trim().split('\n').pop());
      assert.equal(out.handle, 0);
      assert.deepEqual(out.entries, [
        { level: 'error', message: 'CreateWindowEx err:-1' },
        { level: 'info', message: 'CreateWindowEx pChildWindow:0' },
      ]);
    });
  }
}
