'use strict';
// getScreenCaptureSources with 12 sources (a 320 x 180 thumbnail and a
// 32 x 32 icon each): time the JavaScript thread is held, and PNG bytes
// produced, beside libpng at its defaults on the same pictures, one after
// another on one thread, in the same run, rounds interleaved.
//
//   node bench/addon/capture_sources.js   (QV_ADDON_DIR names the built add-ons)
const path = require('node:path');
const { loadAddon, control } = require('../../qv-sdk-rtc-electron/test/support/harness');

const reference = require(path.join(process.env.QV_ADDON_DIR, 'qv_png_reference.node'));
const ROUNDS = Number(process.env.QV_BENCH_ROUNDS || 7);
const CALLS = Number(process.env.QV_BENCH_CALLS || 10);
const PREFIX = 'data:image/png;base64,';

function sourcesOf(kind) {
  const list = [];
  for (let i = 0; i < 12; ++i) {
    const pattern = kind === 'mixed' ? (i % 2 ? 'photo' : 'screen') : kind;
    list.push({ type: 0, id: i, name: `window ${i}`,
      thumbnail: { pattern, width: 320, height: 180, seed: i + 1 },
      icon: { pattern, width: 32, height: 32, seed: 100 + i } });
  }
  return list;
}

function pngBytes(url) {
  if (!url.startsWith(PREFIX)) return 0;
  return Buffer.byteLength(url.slice(PREFIX.length), 'base64');
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function timeMs(fn) {
  const t0 = process.hrtime.bigint();
  const r = fn();
  return [Number(process.hrtime.bigint() - t0) / 1e6, r];
}

const { LumoraRtcObjectWrap } = loadAddon();
const obj = new LumoraRtcObjectWrap();
const cpuCount = require('node:os').cpus().length;
console.log(`12 sources, 320x180 thumbnail + 32x32 icon each; ${ROUNDS} rounds x ${CALLS} calls; ${cpuCount} CPUs, load ${require('node:os').loadavg()[0].toFixed(1)}`);
console.log('add-on: the JavaScript thread inside getScreenCaptureSources (stand-in list, encoding on helper threads, JS values)');
console.log('1-thread: the same settings on one thread (native); libpng: libpng defaults on one thread (native)');
console.log('pictures   round  add-on ms (median/min)  1-thread ms  libpng-defaults ms (median/min)  time ratio  add-on bytes  libpng bytes  size ratio');
for (const kind of ['screen', 'photo', 'mixed']) {
  const list = sourcesOf(kind);
  control.setScreenCaptureSources(list);
  reference.prepare(list);
  obj.getScreenCaptureSources(320, 180, 32, 32);  // warm-up
  reference.encode({ defaults: true });
  const all = { ours: [], ref: [], single: [] };
  let ourBytes = 0;
  let refBytes = 0;
  for (let round = 1; round <= ROUNDS; ++round) {
    const ours = [];
    const ref = [];
    const single = [];
    for (let i = 0; i < CALLS; ++i) {
      const [ms, got] = timeMs(() => obj.getScreenCaptureSources(320, 180, 32, 32));
      ours.push(ms);
      ourBytes = got.reduce((n, s) => n + pngBytes(s.thumbBase64) + pngBytes(s.iconBase64), 0);
      const [rms, bytes] = timeMs(() => reference.encode({ defaults: true }));
      ref.push(rms);
      refBytes = bytes;
      single.push(timeMs(() => reference.encode({ defaults: false, threads: 1 }))[0]);
    }
    all.ours.push(...ours);
    all.ref.push(...ref);
    all.single.push(...single);
    console.log(`${kind.padEnd(10)} ${String(round).padStart(5)}  ${median(ours).toFixed(2).padStart(9)} / ${Math.min(...ours).toFixed(2).padStart(6)}  ${median(single).toFixed(2).padStart(11)}        ` +
      `${median(ref).toFixed(2).padStart(9)} / ${Math.min(...ref).toFixed(2).padStart(6)}                 ` +
      `${(median(ours) / median(ref)).toFixed(3).padStart(6)}  ${String(ourBytes).padStart(12)}  ${String(refBytes).padStart(12)}  ${(ourBytes / refBytes).toFixed(3).padStart(10)}`);
  }
  const p90 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.9)];
  const engineMs = reference.engineSources(20);
  control.clearCalls();
  console.log(`${kind.padEnd(10)}   stand-in engine alone: ${engineMs.toFixed(3)} ms per list (included in the add-on column)`);
  console.log(`${kind.padEnd(10)}   all  median ${median(all.ours).toFixed(2)} ms, p90 ${p90(all.ours).toFixed(2)} ms (goal <= 12 ms); ` +
    `one thread ${median(all.single).toFixed(2)} ms; libpng defaults median ${median(all.ref).toFixed(2)} ms; size ${(ourBytes / refBytes).toFixed(3)}x (goal <= 1.15x)`);
}
obj.destroy();
