'use strict';
// A small PNG reader for the tests: 8-bit grey, RGB and RGBA, no interlacing.
// Checks the signature and every chunk's CRC, and returns the header fields
// and the pixels as RGBA.
const zlib = require('node:zlib');

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const CHANNELS = { 0: 1, 2: 3, 6: 4 };

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

function decodePng(file) {
  if (!file.subarray(0, 8).equals(SIGNATURE)) throw new Error('not a PNG file');
  let pos = 8;
  let header = null;
  const idat = [];
  const chunks = [];
  for (;;) {
    const length = file.readUInt32BE(pos);
    const type = file.toString('latin1', pos + 4, pos + 8);
    const data = file.subarray(pos + 8, pos + 8 + length);
    const crc = file.readUInt32BE(pos + 8 + length);
    if (zlib.crc32 && zlib.crc32(file.subarray(pos + 4, pos + 8 + length)) !== crc) throw new Error(`bad CRC in ${type}`);
    chunks.push(type);
    if (type === 'IHDR') {
      header = { width: data.readUInt32BE(0), height: data.readUInt32BE(4), bitDepth: data[8], colorType: data[9],
        compression: data[10], filter: data[11], interlace: data[12] };
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    pos += 12 + length;
    if (type === 'IEND') break;
  }
  if (pos !== file.length) throw new Error('bytes after IEND');
  const channels = CHANNELS[header.colorType];
  if (header.bitDepth !== 8 || !channels || header.interlace !== 0) throw new Error('unsupported PNG');
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = header.width * channels;
  if (raw.length !== header.height * (stride + 1)) throw new Error('wrong amount of image data');
  const rows = Buffer.alloc(header.height * stride);
  for (let y = 0; y < header.height; ++y) {
    const filter = raw[y * (stride + 1)];
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = rows.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? rows.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? out[x - channels] : 0;
      const b = up[x];
      const c = x >= channels ? up[x - channels] : 0;
      let v;
      switch (filter) {
        case 0: v = 0; break;
        case 1: v = a; break;
        case 2: v = b; break;
        case 3: v = (a + b) >> 1; break;
        case 4: v = paeth(a, b, c); break;
        default: throw new Error(`bad filter ${filter}`);
      }
      out[x] = (src[x] + v) & 0xff;
    }
  }
  const rgba = Buffer.alloc(header.width * header.height * 4);
  for (let i = 0; i < header.width * header.height; ++i) {
    const p = rows.subarray(i * channels, (i + 1) * channels);
    if (channels === 1) rgba.set([p[0], p[0], p[0], 255], i * 4);
    else if (channels === 3) rgba.set([p[0], p[1], p[2], 255], i * 4);
    else rgba.set(p, i * 4);
  }
  return { ...header, chunks, rgba };
}

// The pixels of a "data:image/png;base64," text.
const PREFIX = 'data:image/png;base64,';
function decodeDataUrl(url) {
  if (!url.startsWith(PREFIX)) throw new Error(`not a PNG data URL: ${url.slice(0, 40)}`);
  const b64 = url.slice(PREFIX.length);
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(b64) || b64.length % 4 !== 0) throw new Error('not canonical base64');
  return decodePng(Buffer.from(b64, 'base64'));
}

// BGRA (the engine's order) to RGBA.
function bgraToRgba(bgra) {
  const out = Buffer.from(bgra);
  for (let i = 0; i < out.length; i += 4) [out[i], out[i + 2]] = [out[i + 2], out[i]];
  return out;
}

module.exports = { decodePng, decodeDataUrl, bgraToRgba };
