'use strict';
// Video-frame delivery of the add-on, engine thread to JavaScript:
//  - local frames at 10, 20, 30 and 60 frames/s offered: achieved rate and
//    per-frame delay (the engine stamps each frame's timestamp with its
//    clock just before the call), against the delivery pace of one frame per
//    50 ms pass;
//  - remote frames at 30 frames/s for 1, 4 and 16 users: rate and delay,
//    each run beside the bare thread-safe-function hop of bench/addon
//    (tsfn_hop.cpp) at the same rate on as many native threads (the
//    reference), interleaved;
//  - event-loop delay (perf_hooks.monitorEventLoopDelay) while local frames
//    at 30/s and 16 remote users at 30/s flow, against the idle loop,
//    interleaved;
//  - render functions slower than the frames (they busy-wait): remote
//    1080p frames for 1 user at 30/s with 40 ms per frame and for 4 users
//    at 30/s each with 10 ms per frame, beside the local path offered the
//    same frames with the same render time, interleaved: event-loop delay
//    while the frames come, peak RSS, frames dropped.
// Several rounds each; process CPU (engine stand-in threads included) per
// run. The last lines are TABLE rows for bench/run_all.sh (medians over the
// rounds, the ratio's range in brackets).
//
//   QV_ADDON_DIR=build/addons node bench/video/frames.js
//   (QV_BENCH_SECONDS per run, default 5; QV_BENCH_ROUNDS, default 3;
//    QV_BENCH_ONLY=local,remote,loop,slow for some of the parts;
//    QV_BENCH_SLOW_BYTES, the text of each slow-render frame, default 1080p)
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { loadAddon, control } = require('../../qv-sdk-rtc-electron/test/support/harness');
const { busyWait } = require('../../qv-sdk-rtc-electron/test/support/slow_render');

const hop = require(path.join(process.env.QV_ADDON_DIR, 'qv_bench_tsfn_hop.node'));

const SECONDS = Number(process.env.QV_BENCH_SECONDS || 5);
const ROUNDS = Number(process.env.QV_BENCH_ROUNDS || 3);
const LOCAL_FPS = [10, 20, 30, 60];
const REMOTE_USERS = [1, 4, 16];
const REMOTE_FPS = 30;
const PASS_MS = 50;
const ONLY = (process.env.QV_BENCH_ONLY || 'local,remote,loop,slow').split(',');
const FRAME_1080P = 1920 * 1080 * 4;
// users, render time per frame (above the frame interval).
const SLOW_CASES = [{ users: 1, renderMs: 40 }, { users: 4, renderMs: 10 }];
const SLOW_BYTES = Number(process.env.QV_BENCH_SLOW_BYTES || FRAME_1080P);
const SLOW_FRAMES = SLOW_BYTES === FRAME_1080P ? '1080p' : `${SLOW_BYTES} B`;

// While false the render functions only count: the event-loop runs measure
// the add-on's frames, not the benchmark's own bookkeeping (and its GC).
let recording = true;
let counted = 0;
// Above 0 every render function busy-waits this long per frame (and only
// counts).
let renderMs = 0;
function slowRender() {
  busyWait(renderMs);
  ++counted;
}

const nowNs = () => Number(control.nowNs());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function stats(values) {
  const s = Float64Array.from(values).sort();
  const at = (p) => (s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN);
  return { n: s.length, p50: at(0.5), p99: at(0.99), max: s.length ? s[s.length - 1] : NaN };
}

async function until(predicate, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate() && Date.now() < deadline) await sleep(5);
}

// Waits for a quiet period of `quietMs` without arrivals.
async function drained(count, quietMs, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let last = count();
  let since = Date.now();
  while (Date.now() < deadline) {
    await sleep(20);
    const now = count();
    if (now !== last) {
      last = now;
      since = Date.now();
    } else if (Date.now() - since >= quietMs) {
      return;
    }
  }
}

function cpuPercent(startUsage, startNs) {
  const u = process.cpuUsage(startUsage);
  return ((u.user + u.system) / 1000 / ((nowNs() - startNs) / 1e6)) * 100;
}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const table = [];
function row(bench, what, project, reference, ratios, cpu) {
  const r = `${median(ratios).toFixed(2)} [${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)}]`;
  table.push(`TABLE|${bench}|${what}|${project}|${reference}|${r}|${cpu}`);
}

const fmt = (v, w = 8, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : String(v)).padStart(w);

async function localRun(sink, fps) {
  sink.length = 0;
  const total = fps * SECONDS;
  const cpu0 = process.cpuUsage();
  const t0 = nowNs();
  control.startBurst({ threads: 1, perThread: total, ratePerSec: fps, frame: { target: 'local', timestampNow: true } });
  await until(() => control.waitBursts(0), (SECONDS + 30) * 1000);
  await drained(() => sink.length, 4 * PASS_MS + 200);
  const cpu = cpuPercent(cpu0, t0);
  const delays = sink.map((f) => (f.at - f.ts) / 1e6);
  const span = sink.length > 1 ? (sink[sink.length - 1].at - sink[0].at) / 1e9 : NaN;
  return { total, received: sink.length, rate: (sink.length - 1) / span, delay: stats(delays), cpu };
}

async function remoteRun(obj, sinks, users) {
  for (const s of sinks) s.length = 0;
  const perUser = REMOTE_FPS * SECONDS;
  const cpu0 = process.cpuUsage();
  const t0 = nowNs();
  // One engine thread per user, spaced across the frame interval exactly as
  // the bare hop's threads are.
  control.startBurst({ threads: users, perThread: perUser, ratePerSec: REMOTE_FPS * users,
    frame: { target: 'remote', user: 'user$thread', timestampNow: true } });
  await until(() => control.waitBursts(0), (SECONDS + 30) * 1000);
  const count = () => sinks.slice(0, users).reduce((a, s) => a + s.length, 0);
  await drained(count, 300);
  const cpu = cpuPercent(cpu0, t0);
  const all = [].concat(...sinks.slice(0, users));
  const delays = all.map((f) => (f.at - f.ts) / 1e6);
  return { total: perUser * users, received: all.length, rate: all.length / SECONDS, delay: stats(delays), cpu };
}

async function bareRun(users) {
  const got = [];
  const perUser = REMOTE_FPS * SECONDS;
  const cpu0 = process.cpuUsage();
  const t0 = nowNs();
  hop.start({ threads: users, perThread: perUser, ratePerSec: REMOTE_FPS * users },
    (ts) => { got.push({ ts: Number(ts), at: nowNs() }); });
  await until(() => got.length >= perUser * users, (SECONDS + 30) * 1000);
  await drained(() => got.length, 300);
  const cpu = cpuPercent(cpu0, t0);
  hop.wait();
  const delays = got.map((f) => (f.at - f.ts) / 1e6);
  return { total: perUser * users, received: got.length, rate: got.length / SECONDS, delay: stats(delays), cpu };
}

// load: 'idle', 'frames' (the add-on's) or 'hop' (the bare hop at the same
// total rate on as many threads: what any thread-safe-function traffic costs
// the loop, timer granularity included).
async function loopDelay(load) {
  const flowing = load === 'frames';
  recording = false;
  const h = monitorEventLoopDelay({ resolution: 1 });
  if (load === 'hop') hop.start({ threads: 17, perThread: 30 * SECONDS, ratePerSec: 30 * 17 }, () => { ++counted; });
  if (flowing) {
    control.startBurst({ threads: 1, perThread: 30 * SECONDS, ratePerSec: 30, frame: { target: 'local', timestampNow: true } });
    control.startBurst({ threads: 16, perThread: REMOTE_FPS * SECONDS, ratePerSec: REMOTE_FPS * 16,
      frame: { target: 'remote', user: 'user$thread', timestampNow: true } });
  }
  h.enable();
  await sleep(SECONDS * 1000);
  h.disable();
  if (flowing) control.stopBursts();
  if (load === 'hop') hop.wait();
  await sleep(4 * PASS_MS);
  recording = true;
  return { p50: h.percentile(50) / 1e6, p99: h.percentile(99) / 1e6, max: h.max / 1e6 };
}

// Frames of 1080p into render functions slower than them: `path` is
// 'remote' (one engine thread per user) or 'local' (the same frames on one
// thread). The loop delay is measured while the frames come; the RSS peak
// and the drops over the whole run, drain included.
async function slowRun(path, users, ms) {
  const perUser = REMOTE_FPS * SECONDS;
  const pad = ' '.padEnd(SLOW_BYTES, 'x');
  recording = false;
  counted = 0;
  renderMs = ms;
  let rssPeak = process.memoryUsage.rss();
  const sampler = setInterval(() => { rssPeak = Math.max(rssPeak, process.memoryUsage.rss()); }, 20);
  const h = monitorEventLoopDelay({ resolution: 1 });
  h.enable();
  if (path === 'remote') {
    control.startBurst({ threads: users, perThread: perUser, ratePerSec: REMOTE_FPS * users,
      frame: { target: 'remote', user: 'user$thread', data: pad } });
  } else {
    control.startBurst({ threads: 1, perThread: perUser * users, ratePerSec: REMOTE_FPS * users,
      frame: { target: 'local', data: pad } });
  }
  await until(() => control.waitBursts(0), (SECONDS + 60) * 1000);
  h.disable();
  await drained(() => counted, 4 * PASS_MS + 300, 60000);
  clearInterval(sampler);
  renderMs = 0;
  recording = true;
  const offered = perUser * users;
  return { p50: h.percentile(50) / 1e6, p99: h.percentile(99) / 1e6, max: h.max / 1e6,
    rssMiB: rssPeak / 1048576, offered, delivered: counted, dropped: offered - counted };
}

(async () => {
  const { LumoraRtcObjectWrap } = loadAddon();
  const obj = new LumoraRtcObjectWrap();
  const local = [];
  obj.setLocalVideoRenderCallback((user, number, w, h, ts) => {
    if (renderMs > 0) slowRender(); else if (recording) local.push({ ts, at: nowNs() }); else ++counted;
  });
  const sinks = REMOTE_USERS.length ? Array.from({ length: 16 }, () => []) : [];
  sinks.forEach((sink, u) => obj.setRemoteVideoRenderCallback(0, `user${u}`,
    (user, type, w, h, ts) => {
      if (renderMs > 0) slowRender(); else if (recording) sink.push({ ts, at: nowNs() }); else ++counted;
    }));
  await localRun(local, 20);  // warm-up, not reported
  const localRuns = new Map(LOCAL_FPS.map((f) => [f, []]));
  const remoteRuns = new Map(REMOTE_USERS.map((u) => [u, []]));
  const loopRuns = [];

  console.log(`local frames (${SECONDS} s per run, ${ROUNDS} rounds); reference: the pace of one frame per ${PASS_MS} ms`);
  console.log('round  offered/s  offered  received  rate/s  pace/s  ratio  delay p50 ms  p99 ms   max ms  cpu %');
  for (let round = 1; round <= ROUNDS && ONLY.includes('local'); ++round) {
    for (const fps of LOCAL_FPS) {
      const r = await localRun(local, fps);
      const pace = Math.min(fps, 1000 / PASS_MS);
      localRuns.get(fps).push({ ...r, pace });
      console.log(`${String(round).padStart(5)}  ${String(fps).padStart(9)}  ${String(r.total).padStart(7)}  ${String(r.received).padStart(8)}` +
        `  ${fmt(r.rate, 6, 1)}  ${fmt(pace, 6, 1)}  ${fmt(r.rate / pace, 5)}  ${fmt(r.delay.p50, 12, 1)}  ${fmt(r.delay.p99, 6, 1)}  ${fmt(r.delay.max, 7, 1)}  ${fmt(r.cpu, 5, 1)}`);
    }
  }

  console.log(`\nremote frames at ${REMOTE_FPS}/s per user (${SECONDS} s per run); reference: bare thread-safe-function hop, same rate and threads`);
  console.log('round  users  path   received/offered  rate/s   p50 ms   p99 ms   max ms  cpu %  p99 ratio');
  for (let round = 1; round <= ROUNDS && ONLY.includes('remote'); ++round) {
    for (const users of REMOTE_USERS) {
      const bare = await bareRun(users);
      const addon = await remoteRun(obj, sinks, users);
      remoteRuns.get(users).push({ bare, addon });
      for (const [name, r] of [['bare', bare], ['addon', addon]]) {
        console.log(`${String(round).padStart(5)}  ${String(users).padStart(5)}  ${name.padEnd(5)}  ${`${r.received}/${r.total}`.padStart(16)}` +
          `  ${fmt(r.rate, 6, 1)}  ${fmt(r.delay.p50, 7, 3)}  ${fmt(r.delay.p99, 7, 3)}  ${fmt(r.delay.max, 7, 3)}  ${fmt(r.cpu, 5, 1)}` +
          (name === 'addon' ? `  ${fmt(addon.delay.p99 / bare.delay.p99, 9)}` : ''));
      }
    }
  }

  console.log(`\nevent-loop delay (${SECONDS} s per run): idle, the bare hop at 510/s on 17 threads, and local 30/s + 16 remote users at 30/s`);
  console.log('round  load      p50 ms   p99 ms   max ms');
  for (let round = 1; round <= ROUNDS && ONLY.includes('loop'); ++round) {
    const pair = {};
    loopRuns.push(pair);
    for (const load of ['idle', 'hop', 'frames']) {
      const r = await loopDelay(load);
      pair[load] = r;
      console.log(`${String(round).padStart(5)}  ${load.padEnd(6)}  ${fmt(r.p50, 7, 3)}  ${fmt(r.p99, 7, 3)}  ${fmt(r.max, 7, 3)}`);
    }
  }

  const slowRuns = new Map(SLOW_CASES.map((c) => [c.users, []]));
  console.log(`\nrender functions slower than the frames: ${SLOW_FRAMES} frames at ${REMOTE_FPS}/s per user (${SECONDS} s per run);` +
    ' reference: the local path offered the same frames, same render time');
  console.log('round  users  render ms  path    loop p50 ms  p99 ms    max ms  RSS peak MiB  offered  delivered  dropped');
  for (let round = 1; round <= ROUNDS && ONLY.includes('slow'); ++round) {
    for (const { users, renderMs: ms } of SLOW_CASES) {
      const pair = {};
      // Which path goes first alternates by round.
      for (const path of round % 2 ? ['local', 'remote'] : ['remote', 'local']) {
        const r = await slowRun(path, users, ms);
        pair[path] = r;
        console.log(`${String(round).padStart(5)}  ${String(users).padStart(5)}  ${String(ms).padStart(9)}  ${path.padEnd(6)}` +
          `  ${fmt(r.p50, 11, 1)}  ${fmt(r.p99, 6, 1)}  ${fmt(r.max, 8, 1)}  ${fmt(r.rssMiB, 12, 0)}` +
          `  ${String(r.offered).padStart(7)}  ${String(r.delivered).padStart(9)}  ${String(r.dropped).padStart(7)}`);
      }
      slowRuns.get(users).push(pair);
    }
  }
  obj.destroy();

  for (const [fps, runs] of localRuns) {
    if (runs.length === 0) continue;
    row('video', `local ${fps} fps offered`,
      `${median(runs.map((r) => r.rate)).toFixed(1)}/s, delay p50 ${median(runs.map((r) => r.delay.p50)).toFixed(0)} ms p99 ${median(runs.map((r) => r.delay.p99)).toFixed(0)} ms`,
      `pace ${runs[0].pace}/s`, runs.map((r) => r.rate / r.pace), `process ${median(runs.map((r) => r.cpu)).toFixed(1)}%`);
  }
  for (const [users, runs] of remoteRuns) {
    if (runs.length === 0) continue;
    row('video', `remote ${REMOTE_FPS} fps x ${users} users, p50`,
      `${median(runs.map((r) => r.addon.delay.p50)).toFixed(3)} ms`,
      `bare hop ${median(runs.map((r) => r.bare.delay.p50)).toFixed(3)} ms`,
      runs.map((r) => r.addon.delay.p50 / r.bare.delay.p50), `process ${median(runs.map((r) => r.addon.cpu)).toFixed(1)}%`);
    row('video', `remote ${REMOTE_FPS} fps x ${users} users, p99`,
      `${median(runs.map((r) => r.addon.delay.p99)).toFixed(3)} ms (${median(runs.map((r) => r.addon.rate)).toFixed(0)}/s)`,
      `bare hop ${median(runs.map((r) => r.bare.delay.p99)).toFixed(3)} ms`,
      runs.map((r) => r.addon.delay.p99 / r.bare.delay.p99), `process ${median(runs.map((r) => r.addon.cpu)).toFixed(1)}%`);
  }
  if (loopRuns.length) {
    row('video', 'event-loop delay p99 while frames flow',
      `${median(loopRuns.map((r) => r.frames.p99)).toFixed(3)} ms`, `bare hop ${median(loopRuns.map((r) => r.hop.p99)).toFixed(3)} ms`,
      loopRuns.map((r) => r.frames.p99 / r.hop.p99), '');
    row('video', 'event-loop delay p99, idle loop', `${median(loopRuns.map((r) => r.idle.p99)).toFixed(3)} ms`, '', [1], '');
  }
  for (const { users, renderMs: ms } of SLOW_CASES) {
    const runs = slowRuns.get(users);
    if (runs.length === 0) continue;
    const describe = (path) => `loop p99 ${median(runs.map((r) => r[path].p99)).toFixed(1)} ms, ` +
      `RSS ${median(runs.map((r) => r[path].rssMiB)).toFixed(0)} MiB, ` +
      `dropped ${median(runs.map((r) => r[path].dropped))}/${runs[0][path].offered}`;
    row('video', `slow renderer: remote ${users} user${users > 1 ? 's' : ''} x ${REMOTE_FPS} fps ${SLOW_FRAMES}, ${ms} ms per frame`,
      describe('remote'), `local: ${describe('local')}`, runs.map((r) => r.remote.p99 / r.local.p99), '');
  }
  console.log('');
  for (const line of table) console.log(line);
})();
