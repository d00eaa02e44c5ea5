'use strict';
// Render windows on a private Xvfb, read back from the test's own X
// connection: createVideoRenderView, setWindowPos, deleteVideoRenderView and
// setViewLayerConfig, with and without an engine instance, and without a
// display at all (in child processes).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runChild } = require('./support/child');
const { addonLog } = require('./support/addon_log');

const CLASS_NAME = /^[0-9A-F]{32}$/;

if (process.env.QV_SCENARIO === 'no-display') {
  // DISPLAY as the parent process set it (unset, or a display nobody serves)
  const h = require('./support/harness');
  h.useTempCwd();
  const obj = new h.LumoraRtcObjectWrap();
  const log = addonLog(obj, 'info');
  log.mark();
  const handle = obj.createVideoRenderView(0, 0, 0, 100, 100);
  obj.setWindowPos(handle, 1, 1, 1, 1);
  obj.deleteVideoRenderView(handle);
  console.log(JSON.stringify({ handle, entries: log.entries() }));
  log.remove();
  obj.destroy();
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
