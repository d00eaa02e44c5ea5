'use strict';
// setLogDirPath, setLogLevel and setConsoleEnabled: what the engine is told,
// the add-on's own log file and the dump directory.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadAddon, engine, useTempCwd } = require('./support/harness');
const { waitFor } = require('./support/wait');

useTempCwd();
const { LumoraRtcObjectWrap } = loadAddon();
const obj = new LumoraRtcObjectWrap();

function callsOf(name) {
  return engine.calls().filter((c) => c.name === name);
}

function todayLogName() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `electron_rtc_${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}.log`;
}

test('setLogLevel gives the engine its level for each text', () => {
  const table = [
    ['trace', 0], ['debug', 1], ['info', 2], ['warn', 3], ['error', 4], ['fatal', 5],
    ['verbose', 6], ['none', 6], ['Info', 6], ['', 6], [undefined, 6], [2, 6],
  ];
  for (const [text, level] of table) {
    engine.clearCalls();
    obj.setLogLevel(text);
    const calls = callsOf('setLogLevel');
    assert.equal(calls.length, 1, String(text));
    assert.equal(calls[0].args[0], level, String(text));
  }
});

test('setConsoleEnabled passes the coerced bool', () => {
  for (const [value, expected] of [[true, true], [false, false], [1, true], [0, false], ['', false], ['x', true], [undefined, false], [Symbol('s'), true]]) {
    engine.clearCalls();
    obj.setConsoleEnabled(value);
    assert.deepEqual(callsOf('setConsoleEnabled').map((c) => c.args[0]), [expected]);
  }
  obj.setConsoleEnabled(false);
});

test('setLogDirPath: log file, engine directory, Dump directory and the info line', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-logs-\u65e5\u5fd7-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  obj.setLogLevel('info');
  engine.clearCalls();
  obj.setLogDirPath(dir);
  assert.deepEqual(callsOf('setLogDirPath').map((c) => c.args[0]), [dir]);
  assert.ok(fs.statSync(path.join(dir, 'Dump')).isDirectory());
  const logFile = path.join(dir, todayLogName());
  await waitFor(() => fs.existsSync(logFile) && fs.readFileSync(logFile, 'utf8').includes('setLogDirPath: '), 5000, 'log line');
  const line = fs.readFileSync(logFile, 'utf8').split('\n').find((l) => l.includes('setLogDirPath: '));
  assert.ok(line.includes(`[LumoraRtcObjectWrap]`), line);
  assert.ok(line.includes('[info] : setLogDirPath: ' + path.join(dir, 'electron_rtc.log')), line);

  // again with the same directory: same Dump directory, nothing nested
  obj.setLogDirPath(dir);
  assert.deepEqual(fs.readdirSync(path.join(dir, 'Dump')), []);

  // "trace" turns the add-on's own logger off
  obj.setLogLevel('trace');
  const before = fs.readFileSync(logFile, 'utf8');
  obj.setLogDirPath(dir);
  assert.equal(fs.readFileSync(logFile, 'utf8'), before);
  obj.setLogLevel('none');
});

test('setLogDirPath passes the coerced text as the engine recorded it', () => {
  const MISSING = Symbol('missing');
  const table = [
    [MISSING, 'undefined'], [undefined, 'undefined'], [null, 'null'], [12, '12'], [2 ** 32 + 5, '4294967301'],
    [NaN, 'NaN'], [-Infinity, '-Infinity'], [true, 'true'], ['\u65e5\u5fd7 caf\u00e9 \u{1f600}', '\u65e5\u5fd7 caf\u00e9 \u{1f600}'],
    [{ toString() { return 'custom'; } }, 'custom'], [10n, '10'],
  ];
  obj.setLogLevel('none');
  for (const [input, expected] of table) {
    fs.mkdirSync(expected, { recursive: true });
    engine.clearCalls();
    if (input === MISSING) obj.setLogDirPath(); else obj.setLogDirPath(input);
    assert.deepEqual(callsOf('setLogDirPath').map((c) => c.args[0]), [expected], String(expected));
  }
});

test('setLogDirPath with the empty text does nothing', () => {
  engine.clearCalls();
  obj.setLogDirPath('');
  assert.deepEqual(callsOf('setLogDirPath'), []);
});

test('a failing conversion throws its error and reaches no engine', () => {
  engine.clearCalls();
  assert.throws(() => obj.setLogDirPath(Symbol('s')), TypeError);
  assert.throws(() => obj.setLogLevel({ toString() { throw new Error('boom'); } }), /boom/);
  assert.deepEqual(engine.calls(), []);
});

test('a conversion that destroys the engine leaves the method with nothing to do', () => {
  const other = new LumoraRtcObjectWrap();
  engine.clearCalls();
  other.setLogDirPath({ toString() { other.destroy(); return 'never-created'; } });
  assert.deepEqual(engine.calls().map((c) => c.name), ['removeCallback', 'destroyLumoraRTCShareInstance']);
  assert.equal(fs.existsSync('never-created'), false);
  other.setLogLevel({ toString() { other.destroy(); return 'info'; } });
  assert.deepEqual(callsOf('setLogLevel'), []);
});

test('life-cycle lines: the address as a signed 32-bit number, destroy twice writes both lines twice', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-life-logs-'));
  const first = new LumoraRtcObjectWrap();  // an engine instance again, for the log set-up
  first.setLogLevel('info');
  first.setLogDirPath(dir);
  const other = new LumoraRtcObjectWrap();
  other.destroy();
  other.destroy();
  const logFile = path.join(dir, todayLogName());
  const text = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');
  await waitFor(() => text().split('destroy end').length - 1 === 2, 5000, 'two destroy end lines');
  const messages = text().split('\n').filter((l) => l.includes('[info] : ')).map((l) => l.split('[info] : ')[1].replace(/ \[[^\]]*\]$/, ''));
  const ctor = messages.find((m) => m.startsWith('LumoraRtcObjectWrap this:'));
  assert.ok(ctor, messages.join('\n'));
  const address = Number(ctor.slice('LumoraRtcObjectWrap this:'.length));
  assert.ok(Number.isInteger(address) && address >= -(2 ** 31) && address < 2 ** 31, ctor);
  assert.deepEqual(messages.filter((m) => m.startsWith('destroy')), ['destroy begin', 'destroy end', 'destroy begin', 'destroy end']);
  fs.rmSync(dir, { recursive: true, force: true });
});
