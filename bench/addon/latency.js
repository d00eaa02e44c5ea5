'use strict';
// Event latency from the stand-in engine's timestamp (taken just before it
// calls the callback object) to the JavaScript callback, at several rates
// and thread counts, beside its reference: a bare thread-safe-function hop
// (bench/addon/tsfn_hop.cpp) paced the same way. Both run in this process,
// interleaved, for several rounds. Prints p50/p99/max of each, the ratio of
// the p99s, and the process's CPU use during each run (the stand-in's burst
// threads and the reference's threads are inside it).
//
//   node bench/addon/latency.js            (paths from the environment, see harness)
//   QV_BENCH_SECONDS=3 QV_BENCH_ROUNDS=3   (defaults)
//   QV_BENCH_RATES=10000 QV_BENCH_THREADS=1,8   (only these runs)
const path = require('node:path');
const { loadAddon, engine } = require('../../qv-sdk-rtc-electron/test/support/harness');

const hop = require(path.join(process.env.QV_ADDON_DIR, 'qv_bench_tsfn_hop.node'));

const list = (text, fallback) => (text ? text.split(',').map(Number) : fallback);
const RATES = list(process.env.QV_BENCH_RATES, [1000, 10000, 100000]);
const THREADS = list(process.env.QV_BENCH_THREADS, [1, 8]);
const SECONDS = Number(process.env.QV_BENCH_SECONDS || 3);
const ROUNDS = Number(process.env.QV_BENCH_ROUNDS || 3);

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Runs one paced burst through `start` (which calls record(tsNs) per event)
// and returns its figures.
async function measure(rate, threads, start, stop) {
  const total = Math.max(threads, Math.round(rate * SECONDS));
  const perThread = Math.ceil(total / threads);
  const expected = perThread * threads;
  const latencies = new Float64Array(expected);
  let n = 0;
  let done;
  const finished = new Promise((r) => { done = r; });
  const record = (ts) => {
    const now = process.hrtime.bigint();
    if (n < expected) latencies[n] = Number(now - ts) / 1e6;
    if (++n === expected) done();
  };
  const cpu0 = process.cpuUsage();
  const wall0 = process.hrtime.bigint();
  start({ threads, perThread, rate }, record);
  const timeout = setTimeout(() => done(), (SECONDS + 30) * 1000);
  await finished;
  clearTimeout(timeout);
  const wallMs = Number(process.hrtime.bigint() - wall0) / 1e6;
  const cpu = process.cpuUsage(cpu0);
  await stop();
  const sorted = Array.from(latencies.subarray(0, Math.min(n, expected))).sort((x, y) => x - y);
  return {
    received: n,
    expected,
    p50: percentile(sorted, 50),
    p99: percentile(sorted, 99),
    max: sorted[sorted.length - 1],
    cpu: (cpu.user + cpu.system) / 1000 / wallMs,  // cores busy
  };
}

function addonRun(obj, rate, threads) {
  return measure(rate, threads, (plan, record) => {
    obj.setCallback((name, a, b, c, d, e, str1) => record(BigInt(str1)));
    engine.startBurst({ threads: plan.threads, perThread: plan.perThread, rate: plan.rate, name: 'onRemoteUserEnterRoom', args: ['$ts'] });
  }, async () => {
    engine.waitBursts(10000);
    obj.removeCallback();
    await new Promise((r) => setTimeout(r, 400));  // let the stop settle before the next run
  });
}

function hopRun(rate, threads) {
  return measure(rate, threads, (plan, record) => {
    hop.start({ threads: plan.threads, perThread: plan.perThread, ratePerSec: plan.rate }, record);
  }, async () => {
    hop.wait();
    await new Promise((r) => setTimeout(r, 400));
  });
}

const f = (x, w = 7) => x.toFixed(3).padStart(w);

(async () => {
  const { LumoraRtcObjectWrap } = loadAddon();
  const obj = new LumoraRtcObjectWrap();
  await addonRun(obj, 10000, 1);  // warm-up: JIT and first allocations, not reported
  await hopRun(10000, 1);
  console.log('round  rate/s  threads | add-on p50   p99     max    cpu | bare hop p50  p99     max    cpu | p99 ratio');
  const ratios = new Map();
  for (let round = 1; round <= ROUNDS; ++round) {
    for (const threads of THREADS) {
      for (const rate of RATES) {
        // alternate which goes first, so neither always runs on a warmer machine
        let a;
        let b;
        if (round % 2 === 1) {
          a = await addonRun(obj, rate, threads);
          b = await hopRun(rate, threads);
        } else {
          b = await hopRun(rate, threads);
          a = await addonRun(obj, rate, threads);
        }
        const ratio = a.p99 / b.p99;
        const key = `${rate}/${threads}`;
        ratios.set(key, [...(ratios.get(key) || []), { p99: ratio, p50: a.p50 / b.p50 }]);
        const missing = (r) => (r.received === r.expected ? '' : ` (got ${r.received} of ${r.expected})`);
        console.log(
          `${String(round).padStart(5)}  ${String(rate).padStart(6)}  ${String(threads).padStart(7)} |` +
          `  ${f(a.p50)} ${f(a.p99)} ${f(a.max)} ${f(a.cpu, 5)} |` +
          `  ${f(b.p50)} ${f(b.p99)} ${f(b.max)} ${f(b.cpu, 5)} |  ${ratio.toFixed(2)}` +
          missing(a) + missing(b));
      }
    }
  }
  const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)];
  console.log('ratios (add-on / bare hop) per rate/threads, median of the rounds:');
  for (const [key, list] of ratios) {
    const p99s = list.map((r) => r.p99);
    console.log(`  ${key.padEnd(10)} p99 ${median(p99s).toFixed(2)}  p50 ${median(list.map((r) => r.p50)).toFixed(2)}` +
      `  (p99 per round: ${p99s.map((r) => r.toFixed(2)).join(', ')})`);
  }
  obj.destroy();
})();
