'use strict';
// A thin forwarder's cost per call (muteLocalAudio: one bool conversion, the
// process-wide lock, one info line, one engine call), with the add-on's log
// level above info so the line is filtered out, and with the line written
// to the log file. Beside it in the same run: a bare N-API call and the
// stand-in engine's own cost per call (native loop), rounds interleaved.
//
//   node bench/addon/forwarder.js   (QV_ADDON_DIR names the built add-ons)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadAddon, control } = require('../../qv-sdk-rtc-electron/test/support/harness');

const reference = require(path.join(process.env.QV_ADDON_DIR, 'qv_png_reference.node'));
const ROUNDS = Number(process.env.QV_BENCH_ROUNDS || 7);
const N = Number(process.env.QV_BENCH_CALLS || 100000);

function perCallNs(fn) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < N; ++i) fn(i);
  return Number(process.hrtime.bigint() - t0) / N;
}

const { LumoraRtcObjectWrap } = loadAddon();
const obj = new LumoraRtcObjectWrap();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-bench-fwd-'));
obj.setLogLevel('info');
obj.setLogDirPath(dir);
const mute = (i) => obj.muteLocalAudio((i & 1) === 1);
const noop = () => reference.noop();
// warm-up
obj.setLogLevel('warn');
perCallNs(mute);
perCallNs(noop);
control.clearCalls();

console.log(`${N} calls per round, ${ROUNDS} rounds; ${os.cpus().length} CPUs, load ${os.loadavg()[0].toFixed(1)}`);
console.log('round  filtered ns  written ns  bare N-API ns  engine alone ns  filtered - engine ns');
const rows = [];
for (let round = 1; round <= ROUNDS; ++round) {
  obj.setLogLevel('warn');  // info lines filtered out
  const filtered = perCallNs(mute);
  control.clearCalls();
  obj.setLogLevel('info');
  const written = perCallNs(mute);
  control.clearCalls();
  const bare = perCallNs(noop);
  const engine = reference.engineCalls(N);
  control.clearCalls();
  rows.push({ filtered, written, bare, engine });
  console.log(`${String(round).padStart(5)}  ${filtered.toFixed(0).padStart(11)}  ${written.toFixed(0).padStart(10)}  ` +
    `${bare.toFixed(0).padStart(13)}  ${engine.toFixed(0).padStart(15)}  ${(filtered - engine).toFixed(0).padStart(20)}`);
}
const med = (k) => [...rows.map((r) => r[k])].sort((a, b) => a - b)[Math.floor(rows.length / 2)];
console.log(`median: filtered ${(med('filtered') / 1000).toFixed(2)} us/call (goal < 5 us), written ${(med('written') / 1000).toFixed(2)} us, ` +
  `bare N-API ${med('bare').toFixed(0)} ns (ratio ${(med('filtered') / med('bare')).toFixed(1)}x), engine alone ${med('engine').toFixed(0)} ns`);
obj.setLogLevel('none');
obj.destroy();
fs.rmSync(dir, { recursive: true, force: true });
