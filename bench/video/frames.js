'use strict';
// Video-frame delivery of the add-on, engine thread to JavaScript:
//  - local frames at 10, 20, 30 and 60 frames/s offered: achieved rate and
//    per-frame delay (the engine stamps each frame's timestamp with its
//    clock just before the call), against the delivery pace of one frame per
//    50 ms pass;
//  - remote frames at 30 frames/s for 1, 4 and 16 users: rate and delay,
//    each run beside a bare thread-safe-function hop at the same rate on as
//    many native threads (the reference), interleaved;
//  - event-loop delay (perf_hooks.monitorEventLoopDelay) while local frames
//    at 30/s and 16 remote users at 30/s flow, against the idle loop,
//    interleaved.
// Several rounds each; process CPU (engine stand-in threads included) per run.
//
//   QV_ADDON_DIR=build/addons node bench/video/frames.js
//   (QV_BENCH_SECONDS per run, default 5; QV_BENCH_ROUNDS, default 3)
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { loadAddon, control } = require('../../qv-sdk-rtc-electron/test/support/harness');

const SECONDS = Number(process.env.QV_BENCH_SECONDS || 5);
const ROUNDS = Number(process.env.QV_BENCH_ROUNDS || 3);
const LOCAL_FPS = [10, 20, 30, 60];
const REMOTE_USERS = [1, 4, 16];
const REMOTE_FPS = 30;
const PASS_MS = 50;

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
  for (let u = 0; u < users; ++u) {
    control.startBurst({ threads: 1, perThread: perUser, ratePerSec: REMOTE_FPS,
      frame: { target: 'remote', user: `user${u}`, timestampNow: true } });
  }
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
  control.startBareHop({ threads: users, perThread: perUser, ratePerSec: REMOTE_FPS * users, queue: 1024 },
    (ts) => { got.push({ ts, at: nowNs() }); });
  await until(() => control.bareHopDone(), (SECONDS + 30) * 1000);
  await drained(() => got.length, 300);
  const cpu = cpuPercent(cpu0, t0);
  control.stopBareHop();
  const delays = got.map((f) => (f.at - f.ts) / 1e6);
  return { total: perUser * users, received: got.length, rate: got.length / SECONDS, delay: stats(delays), cpu };
}

async function loopDelay(flowing) {
  const h = monitorEventLoopDelay({ resolution: 1 });
  if (flowing) {
    control.startBurst({ threads: 1, perThread: 30 * SECONDS, ratePerSec: 30, frame: { target: 'local', timestampNow: true } });
    for (let u = 0; u < 16; ++u) {
      control.startBurst({ threads: 1, perThread: REMOTE_FPS * SECONDS, ratePerSec: REMOTE_FPS,
        frame: { target: 'remote', user: `user${u}`, timestampNow: true } });
    }
  }
  h.enable();
  await sleep(SECONDS * 1000);
  h.disable();
  if (flowing) control.stopBursts();
  await sleep(4 * PASS_MS);
  return { p50: h.percentile(50) / 1e6, p99: h.percentile(99) / 1e6, max: h.max / 1e6 };
}

(async () => {
  const { LumoraRtcObjectWrap } = loadAddon();
  const obj = new LumoraRtcObjectWrap();
  const local = [];
  obj.setLocalVideoRenderCallback((user, number, w, h, ts) => { local.push({ ts, at: nowNs() }); });
  const sinks = REMOTE_USERS.length ? Array.from({ length: 16 }, () => []) : [];
  sinks.forEach((sink, u) => obj.setRemoteVideoRenderCallback(0, `user${u}`,
    (user, type, w, h, ts) => { sink.push({ ts, at: nowNs() }); }));
  await localRun(local, 20);  // warm-up, not reported

  console.log(`local frames (${SECONDS} s per run, ${ROUNDS} rounds); reference: the pace of one frame per ${PASS_MS} ms`);
  console.log('round  offered/s  offered  received  rate/s  pace/s  ratio  delay p50 ms  p99 ms   max ms  cpu %');
  for (let round = 1; round <= ROUNDS; ++round) {
    for (const fps of LOCAL_FPS) {
      const r = await localRun(local, fps);
      const pace = Math.min(fps, 1000 / PASS_MS);
      console.log(`${String(round).padStart(5)}  ${String(fps).padStart(9)}  ${String(r.total).padStart(7)}  ${String(r.received).padStart(8)}` +
        `  ${fmt(r.rate, 6, 1)}  ${fmt(pace, 6, 1)}  ${fmt(r.rate / pace, 5)}  ${fmt(r.delay.p50, 12, 1)}  ${fmt(r.delay.p99, 6, 1)}  ${fmt(r.delay.max, 7, 1)}  ${fmt(r.cpu, 5, 1)}`);
    }
  }

  console.log(`\nremote frames at ${REMOTE_FPS}/s per user (${SECONDS} s per run); reference: bare thread-safe-function hop, same rate and threads`);
  console.log('round  users  path   received/offered  rate/s   p50 ms   p99 ms   max ms  cpu %  p99 ratio');
  for (let round = 1; round <= ROUNDS; ++round) {
    for (const users of REMOTE_USERS) {
      const bare = await bareRun(users);
      const addon = await remoteRun(obj, sinks, users);
      for (const [name, r] of [['bare', bare], ['addon', addon]]) {
        console.log(`${String(round).padStart(5)}  ${String(users).padStart(5)}  ${name.padEnd(5)}  ${`${r.received}/${r.total}`.padStart(16)}` +
          `  ${fmt(r.rate, 6, 1)}  ${fmt(r.delay.p50, 7, 3)}  ${fmt(r.delay.p99, 7, 3)}  ${fmt(r.delay.max, 7, 3)}  ${fmt(r.cpu, 5, 1)}` +
          (name === 'addon' ? `  ${fmt(addon.delay.p99 / bare.delay.p99, 9)}` : ''));
      }
    }
  }

  console.log(`\nevent-loop delay (${SECONDS} s per run): idle vs local 30/s + 16 remote users at 30/s`);
  console.log('round  load      p50 ms   p99 ms   max ms');
  for (let round = 1; round <= ROUNDS; ++round) {
    for (const flowing of [false, true]) {
      const r = await loopDelay(flowing);
      console.log(`${String(round).padStart(5)}  ${(flowing ? 'frames' : 'idle').padEnd(6)}  ${fmt(r.p50, 7, 3)}  ${fmt(r.p99, 7, 3)}  ${fmt(r.max, 7, 3)}`);
    }
  }
  obj.destroy();
})();
