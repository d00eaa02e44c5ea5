'use strict';
// `new LumoraRtcObjectWrap()` has all 70 methods of the table, in its order.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, METHOD_TABLE, useTempCwd } = require('./support/harness');

useTempCwd();
const { LumoraRtcObjectWrap } = loadAddon();
const obj = new LumoraRtcObjectWrap();
const names = Object.getOwnPropertyNames(Object.getPrototypeOf(obj)).filter((n) => n !== 'constructor');

test('the class has all 70 methods in the table order', () => {
  assert.equal(METHOD_TABLE.length, 70);
  assert.deepEqual(names, METHOD_TABLE);
  for (const name of METHOD_TABLE) assert.equal(typeof obj[name], 'function', name);
});
