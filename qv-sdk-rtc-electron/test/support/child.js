'use strict';
// Runs a scenario script in a child node process with a deadline. The child
// runs in `cwd` (a scratch directory) with core files switched off, since
// some scenarios end by a fault on purpose; `memoryLimitKb` caps its virtual
// memory (ulimit -v).
const { spawn } = require('node:child_process');
const os = require('node:os');

function runChild(script, { args = [], env = {}, timeoutMs = 20000, nodeArgs = [], cwd = os.tmpdir(), memoryLimitKb = 0 } = {}) {
  return new Promise((resolve) => {
    const limits = memoryLimitKb > 0 ? `ulimit -c 0; ulimit -v ${Number(memoryLimitKb)};` : 'ulimit -c 0;';
    const child = spawn('/bin/sh', ['-c', `${limits} exec "$0" "$@"`, process.execPath, ...nodeArgs, script, ...args], {
      cwd,
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, timedOut });
    });
  });
}

// The child side of a file of scenarios: runs the one QV_SCENARIO names,
// prints "scenario done" after it, and on a failure prints it and exits with
// wrongCode.
function runScenario(scenarios, h, wrongCode) {
  Promise.resolve().then(() => scenarios[process.env.QV_SCENARIO](h)).then(
    () => console.log('scenario done'),
    (err) => {
      console.error(err);
      process.exit(wrongCode);
    },
  );
}

module.exports = { runChild, runScenario };
