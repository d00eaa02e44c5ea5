'use strict';
// Video frames under load the render functions cannot keep up with: the
// event loop keeps turning, what waits is bounded in bytes, late frames are
// dropped oldest first (each user's newest kept) and counted in lines written
// at most once a second, and no log line carries a frame's whole text. Each
// scenario runs in its own child process with a deadline; the child measures
// and prints, the parent judges.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runChild } = require('./support/child');

const FRAME_1080P = 1920 * 1080 * 4;
const MiB = 1024 * 1024;
const RESULT = 'RESULT ';

// ---- child side ----

function startWorker(body, workerData) {
  const { Worker } = require('node:worker_threads');
  const support = path.join(__dirname, 'support');
  const code = `
    const h = require(${JSON.stringify(path.join(support, 'harness.js'))});
    const s = require(${JSON.stringify(path.join(support, 'slow_render.js'))});
    const { parentPort, workerData } = require('node:worker_threads');
    (async () => { ${body} })().catch((err) => { console.error(err); process.exit(3); });`;
  return new Worker(code, { eval: true, workerData });
}

// The log of a scenario goes to QV_LOG_DIR at `level`.
function logTo(obj, level) {
  obj.setLogLevel(level);
  obj.setLogDirPath(process.env.QV_LOG_DIR);
}

const SCENARIOS = {
  // Remote frames into a slow render function on the main thread.
  async 'slow-remote'(h, s, params) {
    logTo(new h.LumoraRtcObjectWrap(), 'info');
    return s.slowRemote(h, params);
  },
  // The same in a Worker, while the main thread's own user gets every frame
  // into a render function that keeps up.
  async 'slow-remote-in-worker'(h, s, params) {
    logTo(new h.LumoraRtcObjectWrap(), 'info');
    const worker = startWorker('parentPort.postMessage(await s.slowRemote(h, workerData));', params);
    const fromWorker = new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    const main = new h.LumoraRtcObjectWrap();
    const mainReceived = [];
    main.setRemoteVideoRenderCallback(0, 'main0', (user, type, w, height, ts, rotation, flag, data) => {
      mainReceived.push(parseInt(data, 10));
    });
    h.control.startBurst({ threads: 1, perThread: params.frames, ratePerSec: params.fps,
      frame: { target: 'remote', user: 'main0', data: '$index' } });
    const result = await fromWorker;
    await h.waitFor(() => mainReceived.length === params.frames, 60000, 'the main thread\'s frames');
    await new Promise((resolve) => worker.once('exit', resolve));
    main.destroy();
    return { ...result, mainReceived };
  },
  // The JavaScript thread is held while an engine thread fires `frames`
  // frames as fast as it can: what waits meanwhile is all that can arrive.
  async held(h, s, { target, frames, bytes, userLength = 0, level = 'warn' }) {
    const user = userLength > 0 ? 'u'.repeat(userLength) : 'big';
    const obj = new h.LumoraRtcObjectWrap();
    logTo(obj, level);
    const received = [];
    if (target === 'local') {
      // The first local frame of the process has number 1.
      obj.setLocalVideoRenderCallback((u, number) => received.push(number - 1));
    } else {
      obj.setRemoteVideoRenderCallback(0, user, (u, type, w, height, ts, rotation, flag, data) => {
        received.push(parseInt(data, 10));
      });
    }
    const pad = bytes > 0 ? ' '.padEnd(bytes, 'x') : '';
    const rssBeforeKb = s.statusKb('VmRSS');
    h.control.startBurst({ threads: 1, perThread: frames, ratePerSec: 0,
      frame: { target, user, data: `$index${pad}` } });
    while (!h.control.waitBursts(0)) { /* held: nothing can be delivered */ }
    const rssHeldKb = s.statusKb('VmRSS');
    await h.waitFor(() => received.includes(frames - 1), 60000, 'the newest frame');
    obj.destroy();
    return { received, rssGrowthKb: rssHeldKb - rssBeforeKb };
  },
  // Local frames with long texts at the info level, all delivered.
  async 'long-local-texts'(h, s, { frames, bytes }) {
    const obj = new h.LumoraRtcObjectWrap();
    logTo(obj, 'info');
    const received = [];
    obj.setLocalVideoRenderCallback((u, number) => received.push(number));
    h.control.startBurst({ threads: 1, perThread: frames, ratePerSec: 0,
      frame: { target: 'local', data: `$index${' '.padEnd(bytes, 'x')}` } });
    await h.waitFor(() => received.includes(frames), 60000, 'every local frame');
    obj.destroy();
    return { received };
  },
};

if (process.env.QV_SCENARIO) {
  // What a render function throws is the host's; here it is only counted.
  process.on('uncaughtException', () => {});
  const h = require('./support/harness');
  const s = require('./support/slow_render');
  SCENARIOS[process.env.QV_SCENARIO](h, s, JSON.parse(process.env.QV_PARAMS || '{}')).then(
    (result) => {
      console.log(RESULT + JSON.stringify(result));
      process.exit(0);
    },
    (err) => {
      console.error(err);
      process.exit(1);
    });
} else {
  // ---- parent side ----

  async function run(scenario, params, timeoutMs = 120000) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-frame-bounds-'));
    const child = await runChild(__filename, {
      env: { QV_SCENARIO: scenario, QV_PARAMS: JSON.stringify(params), QV_LOG_DIR: dir },
      timeoutMs,
    });
    assert.equal(child.timedOut, false, `${scenario} hung:\n${child.stderr}`);
    assert.equal(child.code, 0, `${scenario} failed:\n${child.stderr}`);
    const line = child.stdout.split('\n').find((l) => l.startsWith(RESULT));
    const logs = fs.readdirSync(dir).filter((f) => f.startsWith('electron_rtc_'))
      .map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('');
    fs.rmSync(dir, { recursive: true, force: true });
    return { result: JSON.parse(line.slice(RESULT.length)), log: logs };
  }

  // "[yy-mm-dd hh:mm:ss.mmm][logger][tid][level] : message [file:line]"
  const LINE = /^\[\d\d-\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d{3})\]\[[^\]]*\]\[\d+\]\[(\w+)\] : (.*) \[[^\]]*:\d+\]$/;
  function logLines(log) {
    return log.split('\n').filter((l) => l.length > 0).map((l) => {
      const m = LINE.exec(l);
      assert.ok(m, `not a log line: ${l.slice(0, 200)}`);
      return { ms: ((Number(m[1]) * 60 + Number(m[2])) * 60 + Number(m[3])) * 1000 + Number(m[4]), level: m[5], message: m[6] };
    });
  }

  const REMOTE_DROPS = /^remote_video_callback frame queue full, oldest frames dropped:(\d+), user:(.*)$/;
  const LOCAL_DROPS = /^local_video_callback frame buffer full, oldest frames dropped:(\d+)$/;

  // The drop lines: warnings at least a second apart, each with the total so
  // far, never more than were dropped.
  function checkDropLines(log, pattern, dropped) {
    const lines = logLines(log).filter((l) => pattern.test(l.message));
    let last = null;
    for (const l of lines) {
      assert.equal(l.level, 'warn', l.message);
      const total = Number(pattern.exec(l.message)[1]);
      if (last) {
        assert.ok(total > last.total, `totals grow: ${last.total} then ${total}`);
        assert.ok(l.ms - last.ms >= 990, `drop lines ${l.ms - last.ms} ms apart`);
      }
      last = { ...l, total };
    }
    if (last) assert.ok(last.total <= dropped, `logged ${last.total} dropped, ${dropped} were`);
    return lines;
  }

  // Each user's frames arrive in order, the newest among them.
  function checkOrderAndNewest(received, frames) {
    received.forEach((r, u) => {
      for (let i = 1; i < r.length; ++i) assert.ok(r[i] > r[i - 1], `user ${u}: ${r[i - 1]} then ${r[i]}`);
      assert.equal(r[r.length - 1], frames - 1, `user ${u}'s newest frame`);
    });
  }

  const SLOW = [
    { name: 'one user at 30 fps, a 40 ms render function, 1080p frames', users: 1, renderMs: 40, fps: 30, frames: 150, bytes: FRAME_1080P, drops: true },
    { name: 'one user at 30 fps, a 100 ms render function', users: 1, renderMs: 100, fps: 30, frames: 120, drops: true },
    { name: 'four users at 30 fps, 10 ms render functions', users: 4, renderMs: 10, fps: 30, frames: 150 },
    { name: 'one user at 30 fps, a 40 ms render function that throws', users: 1, renderMs: 40, fps: 30, frames: 90, throws: true },
  ];

  for (const c of SLOW) {
    test(`slow remote renderer, ${c.name}: the loop turns between frames, late frames are dropped and counted`, async () => {
      const { result, log } = await run('slow-remote', c);
      // Node runs queued calls of one thread-safe function back to back: a
      // timer that is due after every render call shows the loop in between.
      assert.ok(result.maxRendersWithoutTick <= 2,
        `${result.maxRendersWithoutTick} render calls ran without the loop turning (${result.renders} calls, ${result.ticks} ticks)`);
      checkOrderAndNewest(result.received, c.frames);
      const delivered = result.received.reduce((a, r) => a + r.length, 0);
      const dropped = c.users * c.frames - delivered;
      const lines = checkDropLines(log, REMOTE_DROPS, dropped);
      if (c.drops) {
        assert.ok(dropped > 0, 'frames were dropped');
        assert.ok(lines.length >= 1, 'the drops were logged');
      }
    });
  }

  test('a slow remote renderer in a Worker keeps that Worker\'s loop turning; the main thread\'s renderer gets every frame', async () => {
    const c = { users: 1, renderMs: 40, fps: 30, frames: 90 };
    const { result } = await run('slow-remote-in-worker', c);
    assert.ok(result.maxRendersWithoutTick <= 2, `${result.maxRendersWithoutTick} render calls without a turn of the Worker's loop`);
    checkOrderAndNewest(result.received, c.frames);
    assert.deepEqual(result.mainReceived, Array.from({ length: c.frames }, (_, i) => i));
  });

  const HELD = [
    { name: 'remote 1080p frames', target: 'remote', frames: 60, bytes: FRAME_1080P, maxKept: 9, maxGrowthMiB: 200 },
    { name: 'small remote frames', target: 'remote', frames: 300, bytes: 0, maxKept: 31 },
    { name: 'local 1080p frames', target: 'local', frames: 60, bytes: FRAME_1080P, maxKept: 9, maxGrowthMiB: 200 },
  ];

  for (const c of HELD) {
    test(`${c.name} while the JavaScript thread is held: what waits is bounded, the oldest are dropped, the newest kept`, async () => {
      const { result, log } = await run('held', c);
      checkOrderAndNewest([result.received], c.frames);
      if (c.maxGrowthMiB) {
        assert.ok(result.rssGrowthKb * 1024 < c.maxGrowthMiB * MiB, `memory grew by ${(result.rssGrowthKb / 1024).toFixed(0)} MiB`);
      }
      assert.ok(result.received.length <= c.maxKept, `${result.received.length} of ${c.frames} frames were kept`);
      const lines = checkDropLines(log, c.target === 'local' ? LOCAL_DROPS : REMOTE_DROPS, c.frames - result.received.length);
      assert.ok(lines.length >= 1, 'the drops were logged');
    });
  }

  test('frame lines carry at most a bounded prefix of an engine text', async () => {
    const bytes = 1000000;
    const local = await run('long-local-texts', { frames: 20, bytes });
    assert.equal(local.result.received.length, 20);
    const remote = await run('held', { target: 'remote', frames: 40, bytes: 0, userLength: 100000, level: 'warn' });
    for (const [what, log] of [['local frames', local.log], ['a long user id', remote.log]]) {
      const lines = logLines(log);
      for (const l of lines) assert.ok(Buffer.byteLength(l.message) <= 1024, `${what}: a line of ${Buffer.byteLength(l.message)} bytes`);
      assert.ok(Buffer.byteLength(log) < 200 * 1024, `${what}: ${Buffer.byteLength(log)} bytes of log`);
    }
    const frameLines = logLines(local.log).filter((l) => /^(local_video_callback|video_render_th_callback_) type:/.test(l.message));
    assert.equal(frameLines.length, 40, 'two lines per local frame');
    for (const l of frameLines) assert.match(l.message, /data:\d+ x+\.\.\.\(1000\d+ bytes\)$/);
    assert.ok(remote.result.received.length < 40, 'frames of the long user were dropped');
    const drop = logLines(remote.log).find((l) => REMOTE_DROPS.test(l.message));
    assert.ok(drop, 'the drop line');
    assert.match(REMOTE_DROPS.exec(drop.message)[2], /^u+\.\.\.\(100000 bytes\)$/);
  });
}
