'use strict';
// getScreenCaptureSources: the capture-source objects, their PNG thumbnails
// and icons decoded here, and the engine list's reads and release.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, engine, control, useTempCwd } = require('./support/harness');
const { logReader } = require('./support/log_reader');
const { decodeDataUrl, bgraToRgba } = require('./support/png_decode');

const dir = useTempCwd();
const { LumoraRtcObjectWrap } = loadAddon();
const obj = new LumoraRtcObjectWrap();
obj.setLogLevel('info');
obj.setLogDirPath(dir);
const log = logReader(dir);
const names = () => engine.calls().map((c) => c.name);
const L = 'ILumoraScreenCaptureSourceList::';

// 7 x 5, every pixel different, alpha from 0 to 255
const seven = [];
for (let i = 0; i < 35; ++i) seven.push((i * 7) & 255, 255 - i, (i * 13 + 1) & 255, Math.round((i * 255) / 34));
const SEVEN_BY_FIVE = Buffer.from(seven);

function sources(list) {
  engine.reset();
  control.setScreenCaptureSources(list);
  return obj.getScreenCaptureSources(320, 180, 32, 32);
}

test('pictures decode to the engine\'s pixels with blue and red swapped back; unreadable ones give ""', () => {
  const cases = [
    { name: '7 x 5, varied alpha', picture: { data: SEVEN_BY_FIVE, width: 7, height: 5 }, pixels: bgraToRgba(SEVEN_BY_FIVE) },
    { name: '1 x 1 red', picture: { data: [0, 0, 255, 255], width: 1, height: 1 }, pixels: Buffer.from([255, 0, 0, 255]) },
    { name: 'screen 320 x 180', picture: { pattern: 'screen', width: 320, height: 180, seed: 4 },
      pixels: bgraToRgba(control.pixels('screen', 320, 180, 4)) },
    { name: 'photo 320 x 180', picture: { pattern: 'photo', width: 320, height: 180, seed: 5 },
      pixels: bgraToRgba(control.pixels('photo', 320, 180, 5)) },
    { name: 'length 0', picture: { data: [0, 0, 255, 255], width: 1, height: 1, length: 0 }, pixels: null },
    { name: 'negative length', picture: { data: [0, 0, 255, 255], width: 1, height: 1, length: -4 }, pixels: null },
    { name: 'length too short', picture: { data: SEVEN_BY_FIVE, width: 7, height: 5, length: 139 }, pixels: null },
    { name: 'more pixels than bytes', picture: { data: SEVEN_BY_FIVE, width: 70, height: 50, length: 140 }, pixels: null },
    { name: 'width 0', picture: { data: SEVEN_BY_FIVE, width: 0, height: 5 }, pixels: null },
    { name: 'height 0', picture: { data: SEVEN_BY_FIVE, width: 7, height: 0 }, pixels: null },
    { name: 'null data', picture: { width: 7, height: 5, length: 140, nullBuffer: true }, pixels: null },
  ];
  for (const c of cases) {
    for (const slot of ['thumbnail', 'icon']) {
      const [s] = sources([{ type: 0, id: 1, name: 'w', [slot]: c.picture }]);
      const url = slot === 'thumbnail' ? s.thumbBase64 : s.iconBase64;
      const other = slot === 'thumbnail' ? s.iconBase64 : s.thumbBase64;
      assert.equal(other, '', c.name);
      if (c.pixels === null) {
        assert.equal(url, '', `${c.name} (${slot})`);
        continue;
      }
      const png = decodeDataUrl(url);
      assert.deepEqual([png.bitDepth, png.colorType, png.compression, png.filter, png.interlace], [8, 6, 0, 0, 0], c.name);
      assert.deepEqual([png.width, png.height], [c.picture.width, c.picture.height], c.name);
      assert.ok(png.rgba.equals(c.pixels), `${c.name} (${slot}): pixels differ`);
    }
  }
});

test('source objects carry their properties in order, a null name reads as ""', () => {
  const got = sources([
    { type: 1, id: 42, name: 'Screen 1 \u00e9\u{1f600}', thumbnail: { data: [1, 2, 3, 4], width: 1, height: 1 } },
    { type: 0, id: -7, name: null },
    { id: 9, name: 'no type' },
  ]);
  assert.equal(got.length, 3);
  for (const s of got) assert.deepEqual(Object.keys(s), ['sourceName', 'sourceId', 'sourceType', 'thumbBase64', 'iconBase64']);
  assert.deepEqual(got.map((s) => [s.sourceName, s.sourceId, s.sourceType]),
    [['Screen 1 \u00e9\u{1f600}', 42, 1], ['', -7, 0], ['no type', 9, -1]]);
  assert.ok(got[0].thumbBase64.startsWith('data:image/png;base64,'));
  assert.deepEqual([got[1].thumbBase64, got[1].iconBase64], ['', '']);
});

test('the list is read with getCount after every element and released once, then "end"', () => {
  for (const [list, expected] of [[[], []], [[{ id: 1, name: 'a' }, { id: 2, name: 'b' }], [1, 2]]]) {
    log.mark();
    const got = sources(list);
    assert.deepEqual(got.map((s) => s.sourceId), expected);
    const reads = [L + 'getCount'];
    for (let i = 0; i < list.length; ++i) reads.push(L + 'getSourceInfo', L + 'getCount');
    assert.deepEqual(names(), ['getScreenCaptureSources', ...reads, L + 'release']);
    assert.deepEqual(log.messages(), ['getScreenCaptureSources thum_cx:320,thum_cy:180,icon_cx:32,icon_cy:32', 'end']);
    assert.equal(engine.status().outstandingLists, 0);
  }
});

test('a null list gives undefined after "end"', () => {
  engine.reset();
  control.setScreenCaptureSources(null);
  log.mark();
  assert.equal(obj.getScreenCaptureSources(1, 2, 3, 4), undefined);
  assert.deepEqual(log.messages(), ['getScreenCaptureSources thum_cx:1,thum_cy:2,icon_cx:3,icon_cy:4', 'end']);
  assert.deepEqual(names(), ['getScreenCaptureSources']);
});

test('a count that changes between reads leaves no holes', () => {
  const list = [1, 2, 3].map((id) => ({ id, name: `s${id}`, type: 1 }));
  for (const [counts, ids] of [[[3, 1], [1]], [[1, 3, 3, 3], [1, 2, 3]], [[2, 4, 4, 4, 0], [1, 2, 3, 0]]]) {
    engine.reset();
    control.setScreenCaptureSources(list);
    control.setListCounts('sources', counts);
    const got = obj.getScreenCaptureSources(320, 180, 32, 32);
    assert.equal(got.length, ids.length, String(counts));
    assert.deepEqual(got.map((s) => s.sourceId), ids);
    for (let i = 0; i < got.length; ++i) assert.ok(i in got, `hole at ${i}`);
    if (ids.includes(0)) assert.deepEqual(got.at(-1), { sourceName: '', sourceId: 0, sourceType: -1, thumbBase64: '', iconBase64: '' });
    assert.equal(names().filter((n) => n === L + 'release').length, 1);
  }
});

test('twelve sources with thumbnails and icons: every picture exact', () => {
  const list = [];
  for (let i = 0; i < 12; ++i) {
    list.push({ type: i % 2, id: i, name: `w${i}`,
      thumbnail: { pattern: i % 2 ? 'photo' : 'screen', width: 320, height: 180, seed: i },
      icon: { pattern: 'alpha', width: 32, height: 32, seed: i } });
  }
  const got = sources(list);
  assert.equal(got.length, 12);
  for (let i = 0; i < 12; ++i) {
    const thumb = decodeDataUrl(got[i].thumbBase64);
    assert.ok(thumb.rgba.equals(bgraToRgba(control.pixels(i % 2 ? 'photo' : 'screen', 320, 180, i))), `thumbnail ${i}`);
    const icon = decodeDataUrl(got[i].iconBase64);
    assert.ok(icon.rgba.equals(bgraToRgba(control.pixels('alpha', 32, 32, i))), `icon ${i}`);
  }
});
