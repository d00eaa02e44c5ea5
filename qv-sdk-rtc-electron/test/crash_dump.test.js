'use strict';
// Crash dumps, each in a child process: a fault on the JavaScript thread or
// on an engine thread leaves exactly one dump with the right name; nothing
// is written without setLogDirPath; WebAssembly's own traps still work.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runChild } = require('./support/child');

const DUMP_NAME = /^\d{4}(0[1-9]|1[0-2])(0[1-9]|[12]\d|3[01])_([01]\d|2[0-3])[0-5]\d[0-5]\d\.dmp$/;

// (module (memory 1) (func (export "f") (result i32) i32.const 70000 i32.load))
const WASM_OOB = Uint8Array.from([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
  0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7f,
  0x03, 0x02, 0x01, 0x00,
  0x05, 0x03, 0x01, 0x00, 0x01,
  0x07, 0x05, 0x01, 0x01, 0x66, 0x00, 0x00,
  0x0a, 0x0b, 0x01, 0x09, 0x00, 0x41, 0xf0, 0xa2, 0x04, 0x28, 0x02, 0x00, 0x0b,
]);

const SCENARIOS = {
  'fault-on-js-thread'(h, obj) {
    obj.setLogDirPath(process.env.QV_LOG_DIR);
    h.engine.crash('segv', false);
  },
  'fault-on-engine-thread'(h, obj) {
    obj.setLogDirPath(process.env.QV_LOG_DIR);
    obj.setCallback(() => {});
    h.engine.crash('segv', true);
  },
  'fault-after-second-log-dir'(h, obj) {
    obj.setLogDirPath(process.env.QV_LOG_DIR);
    obj.setLogDirPath(process.env.QV_LOG_DIR2);
    h.engine.crash('segv', false);
  },
  // The second directory set from a Worker: the dump directory is the
  // process's, whichever environment set it.
  async 'fault-after-log-dir-from-worker'(h, obj) {
    obj.setLogDirPath(process.env.QV_LOG_DIR);
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(`
      const h = require(${JSON.stringify(require.resolve('./support/harness'))});
      new h.LumoraRtcObjectWrap().setLogDirPath(process.env.QV_LOG_DIR2);
    `, { eval: true });
    await new Promise((resolve) => worker.once('exit', resolve));
    h.engine.crash('segv', false);
  },
  'fault-without-log-dir'(h) {
    h.engine.crash('segv', false);
  },
  'wasm-out-of-bounds'(h, obj) {
    obj.setLogDirPath(process.env.QV_LOG_DIR);
    const instance = new WebAssembly.Instance(new WebAssembly.Module(WASM_OOB));
    for (let i = 0; i < 3; ++i) {
      try {
        instance.exports.f();
        console.log('no trap');
        process.exit(4);
      } catch (err) {
        if (!(err instanceof WebAssembly.RuntimeError)) throw err;
      }
    }
    console.log('runtime error');
    obj.destroy();
  },
};

if (process.env.QV_SCENARIO) {
  const h = require('./support/harness');
  const obj = new h.LumoraRtcObjectWrap();
  SCENARIOS[process.env.QV_SCENARIO](h, obj);
} else {
  function dumps(dir) {
    const dumpDir = path.join(dir, 'Dump');
    return fs.existsSync(dumpDir) ? fs.readdirSync(dumpDir) : [];
  }

  async function run(name) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-crash-'));
    const result = await runChild(__filename, { env: { QV_SCENARIO: name, QV_LOG_DIR: dir }, timeoutMs: 30000 });
    assert.equal(result.timedOut, false, `${name} hung`);
    return { dir, result };
  }

  for (const name of ['fault-on-js-thread', 'fault-on-engine-thread']) {
    test(`${name} leaves exactly one dump with the right name`, async () => {
      const { dir, result } = await run(name);
      assert.equal(result.signal, 'SIGSEGV', result.stderr);
      const files = dumps(dir);
      assert.equal(files.length, 1, `dump files: ${files}`);
      assert.match(files[0], DUMP_NAME);
      // named from the local time of the fault
      const [, y, mo, d, h, mi, se] = /^(\d{4})(\d\d)(\d\d)_(\d\d)(\d\d)(\d\d)/.exec(files[0]).map(Number);
      const named = new Date(y, mo - 1, d, h, mi, se).getTime();
      assert.ok(Math.abs(Date.now() - named) < 5 * 60 * 1000, `${files[0]} is not the local time of the fault`);
      const bytes = fs.readFileSync(path.join(dir, 'Dump', files[0]));
      assert.equal(bytes.subarray(0, 7).toString('latin1'), 'QVDUMP1');
      assert.equal(bytes.readInt32LE(16), os.constants.signals.SIGSEGV);
      fs.rmSync(dir, { recursive: true, force: true });
    });
  }

  for (const name of ['fault-after-second-log-dir', 'fault-after-log-dir-from-worker']) {
    test(`${name}: the dump goes to the second log directory only`, async () => {
      const second = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-crash-second-'));
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-crash-'));
      const result = await runChild(__filename, { env: { QV_SCENARIO: name, QV_LOG_DIR: dir, QV_LOG_DIR2: second }, timeoutMs: 30000 });
      assert.equal(result.timedOut, false, `${name} hung`);
      assert.equal(result.signal, 'SIGSEGV', result.stderr);
      assert.deepEqual(dumps(dir), [], 'a dump in the first directory');
      const files = dumps(second);
      assert.equal(files.length, 1, `dump files: ${files}`);
      assert.match(files[0], DUMP_NAME);
      fs.rmSync(dir, { recursive: true, force: true });
      fs.rmSync(second, { recursive: true, force: true });
    });
  }

  test('no dump is written without setLogDirPath', async () => {
    const { dir, result } = await run('fault-without-log-dir');
    assert.equal(result.signal, 'SIGSEGV', result.stderr);
    assert.deepEqual(dumps(dir), []);
    assert.deepEqual(fs.readdirSync(dir), []);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a WebAssembly out-of-bounds access still throws its RuntimeError, and leaves no dump', async () => {
    const { dir, result } = await run('wasm-out-of-bounds');
    assert.equal(result.code, 0, result.stdout + result.stderr);
    assert.match(result.stdout, /runtime error/);
    assert.deepEqual(dumps(dir), []);
    fs.rmSync(dir, { recursive: true, force: true });
  });
}
