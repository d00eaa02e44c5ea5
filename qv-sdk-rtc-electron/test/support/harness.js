'use strict';
// What the add-on's node tests share: the built add-on, the stand-in
// engine's control add-on and the conversion probe, all from QV_ADDON_DIR.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { waitFor } = require('./wait');
const { METHOD_TABLE, VALUE_METHODS } = require('./method_table');

const addonDir = process.env.QV_ADDON_DIR;
if (!addonDir) throw new Error('QV_ADDON_DIR must name the folder of the built add-ons');
const addonPath = path.join(addonDir, 'LumoraRtcObjectWrap.node');
const control = require(path.join(addonDir, 'qv_engine_control.node'));

// The methods of the class, in their order.
const METHODS = METHOD_TABLE;

let addon;
function loadAddon() {
  if (!addon) addon = require(addonPath);
  return addon;
}

const engine = {
  calls: () => control.calls(),
  clearCalls: () => control.clearCalls(),
  reset: () => control.reset(),
  // on the caller's thread
  fire: (op, args = []) => control.fireHere(op, ...args),
  // on a new engine thread, joined before this returns
  fireOnEngineThread: (op, args = []) => control.fire(op, ...args),
  startBurst: ({ threads, perThread, rate = 0, name, args }) =>
    control.startBurst({ threads, perThread, ratePerSec: rate, name, args }),
  waitBursts: (ms) => control.waitBursts(ms),
  stopBursts: () => control.stopBursts(),
  status: () => {
    const s = control.status();
    return { ...s, instance_alive: s.instanceAlive };
  },
  crash: (kind, onEngineThread) => control.crash({ kind, thread: onEngineThread ? 'engine' : 'caller' }),
  nowNs: () => control.nowNs(),
};

// Collects the nine arguments of every event.
function collector() {
  const events = [];
  return { events, fn: (...args) => { events.push(args); } };
}

// Methods that take paths work relative to a fresh directory.
function useTempCwd() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-addon-test-'));
  process.chdir(dir);
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

let probe;
try {
  probe = require(path.join(addonDir, 'qv_rtc_args_probe.node'));
} catch {
  probe = null;
}

module.exports = {
  addonPath,
  loadAddon,
  get LumoraRtcObjectWrap() { return loadAddon().LumoraRtcObjectWrap; },
  engine,
  control,
  collector,
  useTempCwd,
  probe,
  METHODS,
  METHOD_TABLE,
  VALUE_METHODS,
  waitFor,
};
