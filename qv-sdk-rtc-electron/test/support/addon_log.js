'use strict';
// Reads the add-on's own log file: the messages written since a mark, with
// their level, without the line's time and source prefix.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function todayLogName() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `electron_rtc_${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}.log`;
}

// Points the add-on's log at a fresh directory (needs an engine instance)
// at `level`, and returns a reader.
function addonLog(obj, level = 'info') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-addon-log-'));
  // Whatever the test does with it, the directory goes with the process.
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  obj.setLogLevel(level);
  obj.setLogDirPath(dir);
  const file = path.join(dir, todayLogName());
  let offset = 0;
  const text = () => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
  const parse = (chunk) => chunk.split('\n').map((l) => {
    const m = /\[(trace|debug|info|warning|warn|error|critical|fatal)\] : (.*?)(?: \[[^\]]*\])?$/.exec(l);
    return m ? { level: m[1], message: m[2] } : null;
  }).filter(Boolean);
  return {
    dir,
    // Forget what was written so far.
    mark() { offset = Buffer.byteLength(text()); },
    // Messages since the mark.
    entries() { return parse(Buffer.from(text()).subarray(offset).toString()); },
    messages() { return this.entries().map((e) => e.message); },
    remove() { fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

module.exports = { addonLog, todayLogName };
