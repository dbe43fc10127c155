// The icons drawn at build time: a PNG a browser can read (every chunk's CRC right, the pixels of the declared
// size), see-through corners and the white folder in the middle; the manifest asks for a standalone window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { crc32, inflateSync } from 'node:zlib';
import { MANIFEST, iconPng, iconSvg } from '../src/icon.mjs';

function readPng(buf) {
  assert.deepEqual([...buf.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const chunks = {};
  for (let at = 8; at < buf.length;) {
    const len = buf.readUInt32BE(at);
    const type = buf.toString('ascii', at + 4, at + 8);
    const data = buf.subarray(at + 8, at + 8 + len);
    assert.equal(buf.readUInt32BE(at + 8 + len), crc32(buf.subarray(at + 4, at + 8 + len)), `${type} CRC`);
    chunks[type] = data;
    at += 12 + len;
  }
  return { width: chunks.IHDR.readUInt32BE(0), height: chunks.IHDR.readUInt32BE(4), rows: inflateSync(chunks.IDAT), end: 'IEND' in chunks };
}

test('the PNG icons are whole, of their size, round-cornered with the folder in the middle', () => {
  for (const size of [192, 512]) {
    const png = readPng(iconPng(size));
    assert.equal(png.width, size);
    assert.equal(png.height, size);
    assert.ok(png.end);
    assert.equal(png.rows.length, size * (size * 4 + 1));
    const pixel = (x, y) => [...png.rows.subarray(y * (size * 4 + 1) + 1 + x * 4, y * (size * 4 + 1) + 1 + x * 4 + 4)];
    assert.equal(pixel(0, 0)[3], 0, 'a corner is see-through');
    assert.deepEqual(pixel(size >> 1, Math.round(size * 0.55)), [255, 255, 255, 255], 'the folder');
    assert.deepEqual(pixel(size >> 1, Math.round(size * 0.1)), [0x2f, 0x6f, 0xde, 255], 'the blue above it');
  }
});

test('the manifest opens the page standalone with icons it has', () => {
  assert.equal(MANIFEST.display, 'standalone');
  assert.equal(MANIFEST.start_url, '/tool');
  assert.deepEqual(MANIFEST.icons.map((i) => i.src), ['/tool/icon.svg', '/tool/icon-192.png', '/tool/icon-512.png']);
  assert.match(iconSvg(), /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" viewBox="0 0 100 100">/);
});
