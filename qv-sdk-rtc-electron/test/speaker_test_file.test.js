'use strict';
// Where startSpeakerDeviceTest finds "testspeak.wav": beside the loaded
// engine library, else beside the host executable, and the host
// executable's directory when the library is not loaded under its own name.
// Each case runs a child node started from a directory of its own (a link
// to the node executable), with the add-on and the engine library linked
// into another.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const WAV = 'testspeak.wav';
const builtDir = fs.realpathSync(process.env.QV_ADDON_DIR);
const ADDON_FILES = ['LumoraRtcObjectWrap.node', 'libqv-sdk-rtc.so', 'qv_engine_control.node'];

// A hard link where the file system allows it, else a copy.
function place(from, to) {
  try {
    fs.linkSync(from, to);
  } catch {
    fs.copyFileSync(from, to);
    fs.chmodSync(to, 0o755);
  }
}

if (process.env.QV_SPEAKER_CHILD) {
  const h = require('./support/harness');
  const obj = new h.LumoraRtcObjectWrap();
  h.engine.clearCalls();
  obj.startSpeakerDeviceTest();
  const call = h.engine.calls().find((c) => c.name === 'ILumoraDeviceManager::startSpeakerDeviceTest');
  console.log(JSON.stringify({ path: call ? call.args[0] : null }));
  obj.destroy();
} else {
  function runFrom(exe, env) {
    return new Promise((resolve) => {
      const child = spawn(exe, [__filename], { env: { ...process.env, ...env, QV_SPEAKER_CHILD: '1' }, stdio: ['ignore', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (d) => { stdout += d; });
      child.stderr.on('data', (d) => { stderr += d; });
      const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
      child.on('exit', (code, signal) => {
        clearTimeout(timer);
        resolve({ code, signal, stdout, stderr });
      });
    });
  }

  // [what, the library's directory has the file, the program's directory
  // has it, the library loaded under another name, where the path points]
  const CASES = [
    ['beside the engine library', true, true, false, 'library'],
    ['beside the host executable when the engine library\'s directory has none', false, true, false, 'program'],
    ['the engine library\'s directory when neither has it', false, false, false, 'library'],
    ['the host executable\'s directory when the engine library is loaded under another name', true, true, true, 'program'],
  ];

  for (const [what, inLibrary, inProgram, renamed, expected] of CASES) {
    test(`the speaker test file is looked for ${what}`, async (t) => {
      const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'qv-speaker-')));
      t.after(() => fs.rmSync(root, { recursive: true, force: true }));
      const program = path.join(root, 'program');
      const library = path.join(root, 'library');
      fs.mkdirSync(program);
      fs.mkdirSync(library);
      const exe = path.join(program, 'node');
      place(fs.realpathSync(process.execPath), exe);
      for (const f of ADDON_FILES) place(path.join(builtDir, f), path.join(library, f));
      if (inLibrary) fs.writeFileSync(path.join(library, WAV), 'RIFF');
      if (inProgram) fs.writeFileSync(path.join(program, WAV), 'RIFF');
      const env = { QV_ADDON_DIR: library };
      if (renamed) {
        // The same library, loaded first under another file name: the add-on's
        // dependency on libqv-sdk-rtc.so is met by it (same soname).
        const other = path.join(library, 'libengine-renamed.so');
        place(path.join(builtDir, 'libqv-sdk-rtc.so'), other);
        fs.rmSync(path.join(library, 'libqv-sdk-rtc.so'));
        env.LD_PRELOAD = other;
      }
      const result = await runFrom(exe, env);
      assert.equal(result.signal, null, result.stderr);
      assert.equal(result.code, 0, result.stderr);
      const { path: got } = JSON.parse(result.stdout.trim().split('\n').pop());
      assert.equal(got, path.join(expected === 'library' ? library : program, WAV));
    });
  }
}
