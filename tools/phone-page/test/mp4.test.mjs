// The page's reading of an MP4 that is still arriving: finding the moov box among the held bytes, its sample
// tables, how far the held ranges can be played from a moment, and the byte to ask for first after a seek.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { build } from 'esbuild';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), 'phone-page-mp4-'));
process.on('exit', () => rmSync(out, { recursive: true, force: true }));
await build({ entryPoints: [join(here, '../src/mp4.ts')], outfile: join(out, 'mp4.mjs'), bundle: true, format: 'esm', platform: 'neutral', logLevel: 'error' });
const { locateMoov, parseMoov, playableUntil, offsetFor } = await import(pathToFileURL(join(out, 'mp4.mjs')).href);

const u32 = (...v) => { const b = Buffer.alloc(4 * v.length); v.forEach((x, i) => b.writeUInt32BE(x, 4 * i)); return b; };
const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(v)); return b; };
const box = (type, ...parts) => { const body = Buffer.concat(parts); return Buffer.concat([u32(8 + body.length), Buffer.from(type, 'latin1'), body]); };
const full = (type, ...parts) => box(type, u32(0), ...parts);

function trak(handler, timescale, { stts, sizes, fixed, stsc, chunks, co64, stss }) {
  const stbl = [
    full('stts', u32(stts.length), ...stts.map(([n, d]) => u32(n, d))),
    full('stsc', u32(stsc.length), ...stsc.map((e) => u32(...e))),
    fixed ? full('stsz', u32(fixed, sizes)) : full('stsz', u32(0, sizes.length), u32(...sizes)),
    co64 ? full('co64', u32(chunks.length), ...chunks.map(u64)) : full('stco', u32(chunks.length), u32(...chunks)),
  ];
  if (stss) stbl.push(full('stss', u32(stss.length), u32(...stss)));
  return box('trak', box('tkhd', Buffer.alloc(84)), box('mdia',
    full('mdhd', u32(0, 0, timescale, 0), Buffer.alloc(4)),
    full('hdlr', u32(0), Buffer.from(handler, 'latin1'), Buffer.alloc(13)),
    box('minf', box('stbl', ...stbl))));
}

// Video: 6 samples of 0.5 s and 100 bytes, two per chunk at 1000, 1300 and 1600, decodable at the 1st and 4th.
// Audio: 3 samples of 1 s and 50 bytes, one per chunk at 1200, 1500 and 1800 (64-bit offsets).
const moov = box('moov',
  full('mvhd', u32(0, 0, 1000, 3000), Buffer.alloc(80)),
  trak('vide', 1000, { stts: [[6, 500]], sizes: [100, 100, 100, 100, 100, 100], stsc: [[1, 2, 1]], chunks: [1000, 1300, 1600], stss: [1, 4] }),
  trak('soun', 100, { stts: [[3, 100]], fixed: 50, sizes: 3, stsc: [[1, 1, 1]], chunks: [1200, 1500, 1800], co64: true }),
  trak('text', 1000, { stts: [[1, 10]], sizes: [1], stsc: [[1, 1, 1]], chunks: [1900] }));

test('reads the sample tables of the video and audio tracks', () => {
  const index = parseMoov(moov);
  assert.equal(index.duration, 3);
  assert.deepEqual(index.tracks.map((t) => t.kind), ['video', 'audio']);
  const [v, a] = index.tracks;
  assert.deepEqual([...v.times], [0, 0.5, 1, 1.5, 2, 2.5]);
  assert.deepEqual([...v.offsets], [1000, 1100, 1300, 1400, 1600, 1700]);
  assert.deepEqual([...v.sync], [1, 0, 0, 1, 0, 0]);
  assert.deepEqual([...a.times], [0, 1, 2]);
  assert.deepEqual([...a.offsets], [1200, 1500, 1800]);
  assert.deepEqual([...a.sizes], [50, 50, 50]);
  assert.deepEqual([...a.sync], [1, 1, 1]);
});

test('how far the held bytes play from a moment, and where a seek starts', () => {
  const index = parseMoov(moov);
  const cases = [
    // [held, from, playable until, why]
    [[[0, 2000]], 0, 3, 'everything held'],
    [[[1000, 1300]], 0, 1, 'the first video chunk and audio sample'],
    [[[1000, 1460]], 0, 1, 'audio runs out before video'],
    [[[1000, 1550], [1600, 1700]], 0, 2, 'video stops at its first missing sample'],
    [[[1400, 2000]], 1.7, 3, 'from the sync sample before the moment'],
    [[[1400, 2000]], 1.2, 0, 'the sync sample before 1.2 s is not held'],
    [[[1400, 1500], [1550, 2000]], 2.2, 1, 'the sound from the sync sample on is needed too: a seek starts every track there'],
    [[[1000, 1100], [1200, 1250], [1300, 1350]], 0.2, 0.5, 'a sample missing after the moment ends what plays'],
    [[], 0, 0, 'nothing held'],
  ];
  for (const [held, from, until, why] of cases) assert.equal(playableUntil(index, held, from), until, why);
  assert.equal(offsetFor(index, 1.7), 1400);
  assert.equal(offsetFor(index, 1.2), 1000);
  assert.equal(offsetFor(index, 0), 1000);
});

test('finds the moov box by the held top-level headers', async () => {
  const ftyp = box('ftyp', Buffer.from('isom', 'latin1'), u32(512));
  const mdat = box('mdat', Buffer.alloc(2000));
  const file = Buffer.concat([ftyp, mdat, moov]);
  const moovAt = ftyp.length + mdat.length;
  const reader = (held) => async (pos, n) => (held.some(([s, e]) => s <= pos && e >= pos + n) ? file.subarray(pos, pos + n) : null);
  const cases = [
    // [held, result]
    [[[0, file.length]], { type: 'moov', offset: moovAt, size: moov.length }],
    [[[0, 64], [moovAt, file.length]], { type: 'moov', offset: moovAt, size: moov.length }],
    [[[0, 30]], 'unknown'],
    [[[0, 64]], 'unknown'],
  ];
  for (const [held, want] of cases) assert.deepEqual(await locateMoov(reader(held), file.length), want, JSON.stringify(held));

  // A 64-bit box size is followed; a box that runs to the end (size 0) hides what comes after it.
  const big = Buffer.concat([u32(1), Buffer.from('mdat', 'latin1'), u64(16 + 100), Buffer.alloc(100)]);
  const file64 = Buffer.concat([ftyp, big, moov]);
  assert.deepEqual(await locateMoov(async (p, n) => file64.subarray(p, p + n), file64.length), { type: 'moov', offset: ftyp.length + big.length, size: moov.length });
  const open = Buffer.concat([ftyp, u32(0), Buffer.from('mdat', 'latin1'), Buffer.alloc(100), moov]);
  assert.equal(await locateMoov(async (p, n) => open.subarray(p, p + n), open.length), 'absent');
});
