'use strict';
// Texts from outside -- a caller's arguments, the engine's callback texts, a
// log directory. In the add-on's log lines and on standard error a line
// carries at most a bounded prefix of each text followed by its length,
// whatever the text's size, measured in bytes. A text argument holding a NUL
// (which the engine would read cut short) is refused with an error line, in
// every method that takes one. Each scenario runs in its own child process
// with a deadline; the parent checks what it wrote.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runChild, runScenario } = require('./support/child');

const WRONG = 3;
const MiB = 1 << 20;
// What a log line may hold: a few bounded texts (512 bytes each, then the
// length) and the line's own words.
const LINE_MAX = 4096;

// The methods that take texts, with their arguments; 'T' marks a text.
const TEXT_METHODS = [
  ['setENV', ['T']],
  ['enterRoom', ['T', 'T', 'T', 'T', 'T', 20, 'T', 'T', 0]],
  ['startRemoteView', ['T', 0, 5]],
  ['updateRemoteView', ['T', 0, 5]],
  ['stopRemoteView', ['T', 0]],
  ['muteRemoteVideoStream', ['T', true]],
  ['startMultiVideoRender', ['T', 0, 5]],
  ['stopMultiVideoRender', ['T', 0, 5]],
  ['setRemoteVideoRenderCallback', [0, 'T', () => {}]],
  ['muteRemoteAudio', ['T', true]],
  ['setCurrentDevice', [1, 'T']],
  ['startSpeedTest', ['T', 'T', 'T', 'T', 'T', 1, 2]],
  ['setBackgroundOperation', [1, 'T']],
  ['setLogDirPath', ['T']],
];

function logFiles(dir) {
  return fs.readdirSync(dir).filter((f) => f.startsWith('electron_rtc_')).map((f) => path.join(dir, f));
}

function logBytes(dir) {
  return logFiles(dir).reduce((sum, f) => sum + fs.statSync(f).size, 0);
}

function logLines(dir) {
  return logFiles(dir).flatMap((f) => fs.readFileSync(f).toString('latin1').split('\n')).filter((l) => l.length > 0);
}

function longestLine(lines) {
  return lines.reduce((max, l) => Math.max(max, l.length), 0);
}

// ---- child side ----

// An object whose log lines, every level of them, go to dir.
function loggingTo(h, dir) {
  const obj = new h.LumoraRtcObjectWrap();
  obj.setLogLevel('verbose');
  obj.setLogDirPath(dir);
  return obj;
}

// Each text argument of each text-taking method in turn holds a NUL: no
// engine call, one error line. Without an engine instance nothing at all
// happens, except in setRemoteVideoRenderCallback, which keeps its function
// without one and so refuses first. Runs on the main thread and in a Worker.
async function refuseNulTexts(h, dir) {
  const { logReader } = require('./support/log_reader');
  const log = logReader(dir);
  const obj = new h.LumoraRtcObjectWrap();
  obj.setLogLevel('info');
  for (const withEngine of [true, false]) {
    if (!withEngine) obj.destroy();
    for (const [method, template] of TEXT_METHODS) {
      template.forEach((arg, index) => {
        if (arg !== 'T') return;
        const args = template.map((a, i) => (a !== 'T' ? a : i === index ? 'alice\0mallory' : 'bob'));
        const what = `${method} with a NUL in argument ${index + 1}${withEngine ? '' : ' without an engine'}`;
        h.engine.clearCalls();
        log.mark();
        assert.equal(obj[method](...args), undefined, what);
        assert.deepEqual(h.engine.calls().map((c) => c.name), [], `${what}: the engine was called`);
        const lines = log.since();
        if (withEngine || method === 'setRemoteVideoRenderCallback') {
          assert.equal(lines.length, 1, `${what}: ${JSON.stringify(lines)}`);
          assert.equal(lines[0].level, 'error', what);
          assert.match(lines[0].message, /^\w+: \w+ holds a NUL character, refused$/, what);
        } else {
          assert.deepEqual(lines, [], what);
        }
      });
    }
  }
  new h.LumoraRtcObjectWrap().setLogLevel('info');  // the engine again, for whoever runs next
  assert.ok(!h.engine.status().remoteRenderUsers.includes('alice'), 'the engine registered the text cut at the NUL');
}

const SCENARIOS = {
  // Every text-taking method with a 1 MiB text in each text argument (a
  // line break inside it, too): each line stays short and names the length.
  async 'long-method-texts'(h) {
    const dir = process.env.QV_LOG_DIR;
    const obj = loggingTo(h, dir);
    const long = `${'m'.repeat(MiB - 1)}\n`;
    for (const [method, template] of TEXT_METHODS) {
      if (method === 'setLogDirPath') continue;  // the directory has a scenario of its own
      const before = logBytes(dir);
      obj[method](...template.map((a) => (a === 'T' ? long : a)));
      const grown = logBytes(dir) - before;
      assert.ok(grown < LINE_MAX * 2, `${method} wrote ${grown} bytes`);
    }
    const lines = logLines(dir);
    assert.ok(longestLine(lines) < LINE_MAX, `a line of ${longestLine(lines)} bytes`);
    assert.ok(lines.some((l) => l.includes('muteRemoteAudio user_id:mmm') && l.includes(`(${MiB} bytes)`)),
      'the line shows the text bounded, with its length');
    assert.ok(lines.every((l) => l.startsWith('[')), 'a line break inside a text started a new line');
    obj.destroy();
  },

  // Every engine callback that carries a text, with 1 MiB in each of its
  // texts (records included): the lines stay short, and JavaScript still
  // receives each text whole.
  async 'long-callback-texts'(h) {
    const dir = process.env.QV_LOG_DIR;
    const obj = loggingTo(h, dir);
    const events = h.collector();
    obj.setCallback(events.fn);
    const long = 'c'.repeat(MiB);
    const argFor = {
      int: 1, uint: 1, bool: true, pointer: 0, count: 1, text: long, statistics: {},
      quality: { userId: long, quality: 1 },
      'quality[]': [{ userId: long, quality: 2 }],
      'volume[]': [{ userId: long, volume: 3 }],
      speedTestResult: { ip: long, quality: 1, upLostRate: 0, downLostRate: 0, rtt: 1 },
    };
    const fired = h.control.callbackTable().filter((c) => !c.name.startsWith('onReserved'))
      .filter((c) => c.params.some((p) => p !== 'int' && p !== 'uint' && p !== 'bool' && p !== 'pointer'));
    for (const c of fired) h.engine.fireOnEngineThread(c.slot, c.params.map((p) => argFor[p]));
    await h.waitFor(() => events.events.length === fired.length, 30000, 'every event');
    for (const e of events.events) {
      if (['onNetworkQuality', 'onSpeedTestResult', 'onUserVoiceVolume'].includes(e[0])) {
        assert.ok(e[6].includes(long), `${e[0]}: the text inside the JSON is whole`);
      } else if (e[0] !== 'onStatistics' || e[6] !== '') {
        assert.equal(e[6], long, `${e[0]}: the text reaches JavaScript whole`);
      }
    }
    obj.removeCallback();
    const lines = logLines(dir);
    const callbackLines = lines.filter((l) => l.includes('[CALLBACK]'));
    assert.ok(callbackLines.length >= 10, `callback lines: ${callbackLines.length}`);
    assert.ok(longestLine(lines) < LINE_MAX, `a line of ${longestLine(lines)} bytes`);
    assert.ok(logBytes(dir) < fired.length * LINE_MAX, `${logBytes(dir)} bytes of log`);
    assert.ok(callbackLines.some((l) => l.includes('onError errCode:1,errMsg:ccc') && l.includes(`(${MiB} bytes)`)));
    obj.destroy();
  },

  async 'nul-texts'(h) {
    const dir = process.env.QV_LOG_DIR;
    const first = new h.LumoraRtcObjectWrap();
    first.setLogLevel('info');
    first.setLogDirPath(dir);
    await refuseNulTexts(h, dir);
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(`
      const h = require(${JSON.stringify(require.resolve('./support/harness'))});
      const { refuseNulTexts } = require(${JSON.stringify(__filename)});
      refuseNulTexts(h, ${JSON.stringify(dir)}).catch((err) => { console.error(err); process.exit(${WRONG}); });
    `, { eval: true });
    const code = await new Promise((resolve) => worker.once('exit', resolve));
    assert.equal(code, 0, 'the Worker saw something wrong');
  },

  // setLogDirPath with a 16 MiB directory text, three times, with the
  // console on: what reaches standard error and standard output is
  // measured by the parent.
  async 'long-log-dir'(h) {
    const obj = new h.LumoraRtcObjectWrap();
    obj.setLogLevel('info');
    obj.setConsoleEnabled(true);
    const long = path.join(process.env.QV_LOG_DIR, 'd'.repeat(16 * MiB));
    for (let i = 0; i < 3; ++i) obj.setLogDirPath(long);
    obj.setConsoleEnabled(false);
    obj.destroy();
  },
};

if (require.main !== module) {
  module.exports = { refuseNulTexts };
} else if (process.env.QV_SCENARIO) {
  runScenario(SCENARIOS, require('./support/harness'), WRONG);
} else {
  async function run(t, scenario) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-texts-'));
    const result = await runChild(__filename, { env: { QV_SCENARIO: scenario, QV_LOG_DIR: dir }, timeoutMs: 90000, cwd: dir });
    const output = `\n--- stdout\n${result.stdout.slice(-3000)}\n--- stderr\n${result.stderr.slice(-3000)}`;
    assert.equal(result.timedOut, false, `hung${output}`);
    assert.equal(result.signal, null, `ended by a signal${output}`);
    assert.equal(result.code, 0, `exit code${output}`);
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    return result;
  }

  test('a method\'s line shows each text it logs bounded, with its length', async (t) => {
    await run(t, 'long-method-texts');
  });

  test('an engine callback\'s line shows its texts bounded, while JavaScript receives them whole', async (t) => {
    await run(t, 'long-callback-texts');
  });

  test('a text argument holding a NUL is refused in every method that takes one, on the main thread and in a Worker', async (t) => {
    await run(t, 'nul-texts');
  });

  test('a huge log directory reaches standard error and the console only bounded', async (t) => {
    const result = await run(t, 'long-log-dir');
    const stderr = Buffer.byteLength(result.stderr);
    const stdout = Buffer.byteLength(result.stdout);
    // Per call: the framework's two reasons on stderr, the add-on's lines on the console.
    assert.ok(stderr < 3 * 2 * LINE_MAX, `${stderr} bytes on stderr`);
    assert.ok(stdout < 3 * 3 * LINE_MAX, `${stdout} bytes on stdout`);
    assert.match(result.stderr, /\(\d{8} bytes\)/, 'the reason names the length');
  });
}
