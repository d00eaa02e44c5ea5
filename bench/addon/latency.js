'use strict';
// Event latency from the stand-in engine's timestamp (taken just before it
// calls the callback object) to the JavaScript callback, at several rates
// and thread counts. Prints p50/p99/max per run.
//
//   node bench/addon/latency.js            (paths from the environment, see harness)
const { loadAddon, engine } = require('../../qv-sdk-rtc-electron/test/support/harness');

const RATES = [1000, 10000, 100000];
const THREADS = [1, 8];
const SECONDS = Number(process.env.QV_BENCH_SECONDS || 3);

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function runOnce(obj, rate, threads) {
  const total = Math.max(threads, Math.round(rate * SECONDS));
  const perThread = Math.ceil(total / threads);
  const expected = perThread * threads;
  const latencies = new Float64Array(expected);
  let n = 0;
  let done;
  const finished = new Promise((r) => { done = r; });
  obj.setCallback((name, a, b, c, d, e, str1) => {
    const now = process.hrtime.bigint();
    if (n < expected) latencies[n] = Number(now - BigInt(str1)) / 1e6;
    if (++n === expected) done();
  });
  engine.startBurst({ threads, perThread, rate, name: 'onRemoteUserEnterRoom', args: ['$ts'] });
  const timeout = setTimeout(() => done(), (SECONDS + 30) * 1000);
  await finished;
  clearTimeout(timeout);
  engine.waitBursts(10000);
  obj.removeCallback();
  await new Promise((r) => setTimeout(r, 400));  // let the stop settle before the next run
  const sorted = Array.from(latencies.subarray(0, Math.min(n, expected))).sort((x, y) => x - y);
  return { received: n, expected, p50: percentile(sorted, 50), p99: percentile(sorted, 99), max: sorted[sorted.length - 1] };
}

(async () => {
  const { LumoraRtcObjectWrap } = loadAddon();
  const obj = new LumoraRtcObjectWrap();
  await runOnce(obj, 10000, 1);  // warm-up: JIT and first allocations, not reported
  console.log('rate/s  threads  events    p50 ms   p99 ms   max ms');
  for (const threads of THREADS) {
    for (const rate of RATES) {
      const r = await runOnce(obj, rate, threads);
      console.log(
        `${String(rate).padStart(6)}  ${String(threads).padStart(7)}  ${String(r.received).padStart(7)}` +
        `  ${r.p50.toFixed(3).padStart(7)}  ${r.p99.toFixed(3).padStart(7)}  ${r.max.toFixed(3).padStart(7)}` +
        (r.received === r.expected ? '' : `  (expected ${r.expected})`));
    }
  }
  obj.destroy();
})();
