'use strict';
// setCallback and removeCallback: invalid arguments, a second callback,
// stopping, and starting again with a new function.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, engine, collector, useTempCwd } = require('./support/harness');
const { waitFor, settle } = require('./support/wait');

const fs = require('node:fs');
const path = require('node:path');

const logDir = useTempCwd();
const { LumoraRtcObjectWrap } = loadAddon();
const obj = new LumoraRtcObjectWrap();
obj.setLogLevel('debug');
obj.setLogDirPath(logDir);

function logText() {
  return fs.readdirSync(logDir).filter((f) => f.startsWith('electron_rtc_'))
    .map((f) => fs.readFileSync(path.join(logDir, f), 'utf8')).join('');
}

test('setCallback without a function changes nothing and does not throw', async () => {
  for (const bad of [undefined, 5, 'fn', {}, null, Symbol('s')]) {
    assert.equal(obj.setCallback(bad), undefined);
  }
  assert.equal(obj.setCallback(), undefined);
  engine.fire('onEnterRoom', [1]);
  const got = collector();
  obj.setCallback(got.fn);
  await waitFor(() => got.events.length === 1, 10000, 'event after a valid setCallback');
  assert.equal(got.events[0][0], 'onEnterRoom');

  // a second function while delivering: the first keeps the events
  const other = collector();
  obj.setCallback(other.fn);
  engine.fire('onExitRoom', [2]);
  await waitFor(() => got.events.length === 2, 10000, 'second event to the first function');
  assert.equal(other.events.length, 0);
  const log = logText();
  assert.equal(log.split('param is invalid, not found callback function').length - 1, 7);
  assert.ok(log.includes('[warn] : alread setCallback'));
  obj.removeCallback();
});

test('after removeCallback new events are dropped and use no seq; setCallback right after delivers to the new function', async () => {
  const first = collector();
  obj.setCallback(first.fn);
  engine.fire('onEnterRoom', [10]);
  await waitFor(() => first.events.length === 1, 10000, 'first event');
  const lastSeq = first.events[0][8];
  obj.removeCallback();
  engine.fire('onEnterRoom', [11]);  // dropped
  const second = collector();
  obj.setCallback(second.fn);  // at once, while the old thread may still be running
  engine.fire('onEnterRoom', [12]);
  await waitFor(() => second.events.length === 1, 10000, 'event to the new function');
  await settle(300);
  assert.deepEqual(second.events.map((e) => e[1]), [12]);
  assert.equal(second.events[0][8], lastSeq + 1, 'the dropped event used no seq');
  assert.deepEqual(first.events.map((e) => e[1]), [10]);
  assert.ok(logText().includes('[error] : AddJSCall failed, current is stop, event:onEnterRoom'));
  obj.removeCallback();
});

test('removeCallback, a pause, then setCallback: delivery resumes with continuing seq', async () => {
  const a = collector();
  obj.setCallback(a.fn);
  engine.fire('onEnterRoom', [20]);
  await waitFor(() => a.events.length === 1, 10000, 'event before the stop');
  obj.removeCallback();
  await settle(1000);
  engine.fire('onEnterRoom', [21]);  // dropped while stopped
  const b = collector();
  obj.setCallback(b.fn);
  engine.fire('onEnterRoom', [22]);
  await waitFor(() => b.events.length === 1, 10000, 'event after the restart');
  assert.equal(b.events[0][1], 22);
  assert.equal(b.events[0][8], a.events[0][8] + 1);
  obj.removeCallback();
});

test('no event queued before a stop is delivered after a restart as a stale one', async () => {
  const a = collector();
  let block = true;
  // keep the JavaScript thread busy so events pile up in the queue
  obj.setCallback(a.fn);
  engine.fire('onEnterRoom', [30]);
  await waitFor(() => a.events.length === 1, 10000, 'first event');
  const start = Date.now();
  for (let i = 0; i < 50; ++i) engine.fire('onEnterRoom', [31]);
  obj.removeCallback();
  while (block && Date.now() - start < 50) { /* busy: the callback thread may hand some on */ }
  block = false;
  const b = collector();
  obj.setCallback(b.fn);
  engine.fire('onEnterRoom', [32]);
  await waitFor(() => b.events.length >= 1, 10000, 'event after the restart');
  await settle(300);
  assert.deepEqual(b.events.map((e) => e[1]), [32]);
  obj.removeCallback();
});

test('setCallback writes "setCallback end" only when it starts the delivery', async (t) => {
  const { logReader } = require('./support/log_reader');
  const log = logReader(logDir);
  const ours = () => log.messages().filter((m) => ['setCallback begin', 'setCallback end', 'alread setCallback'].includes(m));
  t.after(() => obj.removeCallback());  // a running delivery would keep the process alive
  const first = collector();
  log.mark();
  obj.setCallback(first.fn);
  assert.deepEqual(ours(), ['setCallback begin', 'setCallback end']);
  log.mark();
  obj.setCallback(collector().fn);
  assert.deepEqual(ours(), ['setCallback begin', 'alread setCallback']);
  engine.fire('onEnterRoom', [5]);
  await waitFor(() => first.events.length === 1, 10000, 'the event to the first function');
});
