'use strict';
// The add-on's log file in a test's own directory, read as message texts.
const fs = require('node:fs');
const path = require('node:path');

// Lines look like "[time][LumoraRtcObjectWrap][tid][info] : <message> [file:line]".
const LINE = /^\[[^\]]*\]\[LumoraRtcObjectWrap\]\[\d+\]\[(\w+)\] : (.*) \[[^\]]*:\d+\]$/;

function logReader(dir) {
  const text = () => fs.readdirSync(dir).filter((f) => f.startsWith('electron_rtc_'))
    .map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('');
  let mark = 0;
  return {
    // Start of the next batch of lines.
    mark() { mark = text().length; },
    // {level, message} of every line written since mark().
    since() {
      return text().slice(mark).split('\n').filter((l) => l.length > 0).map((l) => {
        const m = LINE.exec(l);
        return m ? { level: m[1], message: m[2] } : { level: '?', message: l };
      });
    },
    messages() { return this.since().map((l) => l.message); },
  };
}

module.exports = { logReader };
