'use strict';
// A private X server for a test: Xvfb picks a free display number itself
// (-displayfd); the test stops it by its pid.
const { spawn } = require('node:child_process');

function startXvfb(timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-noreset', '-screen', '0', '1024x768x24'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let text = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('Xvfb did not report a display number'));
    }, timeoutMs);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve({
          display: `:${text.trim()}`,
          pid: child.pid,
          stop: () => new Promise((done) => {
            if (child.exitCode !== null || child.signalCode !== null) return done();
            child.on('exit', () => done());
            process.kill(child.pid, 'SIGTERM');
          }),
        });
      }
    });
  });
}

module.exports = { startXvfb };
