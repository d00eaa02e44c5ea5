'use strict';
// Events from many engine threads: strictly increasing seq, each thread's
// order kept, none lost; events queued before setCallback come first.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, engine, collector, useTempCwd } = require('./support/harness');
const { waitFor } = require('./support/wait');

useTempCwd();
const { LumoraRtcObjectWrap } = loadAddon();
const THREADS = 8;
const PER_THREAD = 10000;

test('events queued before setCallback arrive first, oldest first, from seq 1', async () => {
  const obj = new LumoraRtcObjectWrap();
  for (let i = 0; i < 5; ++i) engine.fireOnEngineThread('onRemoteUserEnterRoom', [`early-${i}`]);
  const got = collector();
  obj.setCallback(got.fn);
  engine.fire('onRemoteUserEnterRoom', ['late']);
  await waitFor(() => got.events.length === 6, 10000, 'six events');
  assert.deepEqual(got.events.map((e) => e[6]), ['early-0', 'early-1', 'early-2', 'early-3', 'early-4', 'late']);
  assert.deepEqual(got.events.map((e) => e[8]), [1, 2, 3, 4, 5, 6]);
  obj.removeCallback();
  obj.destroy();
});

test(`${THREADS} engine threads x ${PER_THREAD} events arrive in order, none lost`, async () => {
  const obj = new LumoraRtcObjectWrap();
  let count = 0;
  let lastSeq = 0;
  let seqOk = true;
  const lastIndex = new Array(THREADS).fill(-1);
  let perThreadOk = true;
  obj.setCallback((name, int1, int2, int3, int4, int5, str1, str2, seq) => {
    ++count;
    if (seq <= lastSeq) seqOk = false;
    lastSeq = seq;
    const [thread, index] = str1.split(':').map(Number);
    if (index !== lastIndex[thread] + 1) perThreadOk = false;
    lastIndex[thread] = index;
  });
  engine.startBurst({ threads: THREADS, perThread: PER_THREAD, rate: 0, name: 'onRemoteUserEnterRoom', args: ['$thread:$index'] });
  assert.ok(engine.waitBursts(60000), 'bursts end');
  await waitFor(() => count >= THREADS * PER_THREAD, 60000, 'every event');
  assert.equal(count, THREADS * PER_THREAD);
  assert.ok(seqOk, 'seq strictly increasing');
  assert.ok(perThreadOk, 'per-thread order kept');
  assert.deepEqual(lastIndex, new Array(THREADS).fill(PER_THREAD - 1));
  obj.removeCallback();
  obj.destroy();
});
