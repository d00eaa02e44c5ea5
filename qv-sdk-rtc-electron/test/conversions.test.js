'use strict';
// The argument conversions of every method, kind by kind, with the values
// that used to abort the process or misconvert.
const test = require('node:test');
const assert = require('node:assert/strict');
const { probe } = require('./support/harness');

const MISSING = Symbol('missing');
const throwingValueOf = () => ({ valueOf() { throw new Error('valueOf boom'); }, toString() { throw new Error('toString boom'); } });

function call(fn, value) {
  return value === MISSING ? fn() : fn(value);
}

const cases = {
  int: [
    [MISSING, 0], [undefined, 0], [null, 0], [NaN, 0], [Infinity, 0], [-Infinity, 0],
    [2 ** 32 + 5, 5], [-1, -1], [2 ** 31, -(2 ** 31)], [3.9, 3], [-3.9, -3], ['12', 12], ['x', 0],
    [true, 1], [[], 0], ['\u4e2d', 0],
  ],
  uint: [
    [MISSING, 0], [undefined, 0], [NaN, 0], [Infinity, 0], [-Infinity, 0], [2 ** 32 + 5, 5],
    [-1, 4294967295], [4294967295, 4294967295], ['12', 12], [7.8, 7],
  ],
  float: [
    [MISSING, NaN], [undefined, NaN], [NaN, NaN], [Infinity, Infinity], [-Infinity, -Infinity],
    [2 ** 32 + 5, 4294967296], [0.1, Math.fround(0.1)], ['12', 12], ['1.5', 1.5], [null, 0],
    [1e40, Infinity],
  ],
  bool: [
    [MISSING, false], [undefined, false], [0, false], [NaN, false], ['', false], [null, false],
    [1, true], ['0', true], ['false', true], [{}, true], [Symbol('s'), true],
  ],
  text: [
    [MISSING, 'undefined'], [undefined, 'undefined'], [null, 'null'], [12, '12'], ['12', '12'],
    [NaN, 'NaN'], [-Infinity, '-Infinity'], [2 ** 32 + 5, '4294967301'], [true, 'true'],
    ['\u4e2d\u6587 caf\u00e9 \u{1f600}', '\u4e2d\u6587 caf\u00e9 \u{1f600}'], ['', ''],
    [{ toString() { return 'custom'; } }, 'custom'], ['a\u0000b', 'a\u0000b'], [10n, '10'],
  ],
};

for (const [kind, table] of Object.entries(cases)) {
  test(`${kind} conversion table`, () => {
    for (const [input, expected] of table) {
      const label = typeof input === 'symbol' || typeof input === 'bigint' ? String(input) : JSON.stringify(input);
      assert.deepEqual(call(probe[kind], input), expected, `${kind}(${label})`);
    }
  });
}

test('values that cannot be converted throw their JavaScript error and convert nothing else', () => {
  for (const kind of ['int', 'uint', 'float', 'text']) {
    assert.throws(() => probe[kind](Symbol('s')), TypeError, `${kind}(Symbol)`);
    assert.throws(() => probe[kind](throwingValueOf()), /boom/, `${kind}(throwing valueOf)`);
    if (kind !== 'text') assert.throws(() => probe[kind](10n), TypeError, `${kind}(BigInt)`);
  }
  let secondConverted = false;
  assert.throws(() => probe.textThenInt(Symbol('s'), { valueOf() { secondConverted = true; return 1; } }), TypeError);
  assert.equal(secondConverted, false, 'no user code runs after a failed conversion');
});
