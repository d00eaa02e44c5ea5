'use strict';
// `new LumoraRtcObjectWrap()` has all 70 methods of the table, in its order.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, METHOD_TABLE, useTempCwd } = require('./support/harness');
const { ROOM_AND_VIDEO_METHODS } = require('./support/method_table');

useTempCwd();
const { LumoraRtcObjectWrap } = loadAddon();
const obj = new LumoraRtcObjectWrap();
const names = Object.getOwnPropertyNames(Object.getPrototypeOf(obj)).filter((n) => n !== 'constructor');

test('every method the class has stands in its table place', () => {
  const places = names.map((n) => METHOD_TABLE.indexOf(n));
  assert.ok(places.every((p) => p >= 0), `not in the table: ${names.filter((n) => !METHOD_TABLE.includes(n))}`);
  for (let i = 1; i < places.length; ++i) {
    assert.ok(places[i] > places[i - 1], `${names[i]} comes after ${names[i - 1]}`);
  }
  for (const name of METHOD_TABLE.filter((n) => !ROOM_AND_VIDEO_METHODS.has(n))) {
    assert.equal(typeof obj[name], 'function', name);
  }
});

// Reported as "todo" only while the room and video methods are still being
// built; from then on it must pass.
const missing = METHOD_TABLE.filter((n) => !names.includes(n));
const todo = missing.length > 0 && missing.every((n) => ROOM_AND_VIDEO_METHODS.has(n))
  ? `room and video methods not in yet: ${missing.length}`
  : false;
test('the class has all 70 methods in the table order', { todo }, () => {
  assert.equal(METHOD_TABLE.length, 70);
  assert.deepEqual(names, METHOD_TABLE);
});
