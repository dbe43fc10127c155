// Downloads from the real host over real data channels: every byte arrives where the phone puts it, whatever the
// size (around the 256 KiB chunk boundary, empty, large), after a dropped connection, in moov-first order for
// playback, around a seek, and with nonsense in the request. Each result is compared with its source by SHA-256.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { execFileSync } = require('child_process');
const { Rig, ask, MiB, CHUNK, joinPhone, randomFile, sha256, chunkLimit, expectedChunks, coveredRanges } = require('./rig.js');

const rig = new Rig();
let admin; let data; let out; let limit;

before(async () => {
  await rig.startServer();
  await rig.startHost();
  data = path.join(rig.dir, 'data');
  out = path.join(rig.dir, 'out');
  fs.mkdirSync(data);
  fs.mkdirSync(out);
  // No consumption reports from this phone: with them the host's rate climbs only 5 % per report from where the
  // start-up ramp left it, which would make the large file take half a minute. The dropped-phone test reports.
  admin = await joinPhone(rig, { deviceId: 'dev-admin', name: 'Admin', activationCode: rig.bootCode, statsIntervalMs: 0 });
  limit = chunkLimit(admin);
});
after(() => rig.stop());

// Downloads `src` whole and checks what a plain download must look like: one range from 0, chunks as large as the
// channel allows and cut only at the end, the announcement and the closing message, the same digest.
async function plainDownload(phone, src, dst, opts = {}) {
  const size = fs.statSync(src).size;
  const r = await phone.download(src, dst, { timeoutMs: 15000, ...opts });
  assert.equal(r.ok, true, JSON.stringify(r.ack));
  const { type, fileName, fileSize, totalChunks, ...rest } = r.meta;
  assert.deepEqual({ type, fileName, fileSize, totalChunks },
    { type: 'file-meta', fileName: path.basename(src), fileSize: size, totalChunks: Math.ceil(size / CHUNK) });
  for (const k of ['offset', 'layout', 'seek', 'resume']) assert.equal(rest[k], undefined, `no "${k}" in ${JSON.stringify(r.meta)}`);
  assert.deepEqual(r.complete, { type: 'file-complete', fileName: path.basename(src), fileSize: size });
  assert.deepEqual(r.chunks, expectedChunks([[0, size]], limit));
  assert.equal(fs.statSync(dst).size, size);
  assert.equal(await sha256(dst), await sha256(src));
  return r;
}

for (const size of [0, 1, 262143, 262144, 262145]) {
  test(`a file of ${size} byte${size === 1 ? '' : 's'} arrives intact`, async () => {
    const src = randomFile(path.join(data, `f${size}.bin`), size);
    await plainDownload(admin, src, path.join(out, `f${size}.bin`));
  });
}

test('a 50 MiB file arrives intact', { timeout: 60000 }, async (t) => {
  const src = randomFile(path.join(data, 'big.bin'), 50 * MiB);
  const t0 = Date.now();
  await plainDownload(admin, src, path.join(out, 'big.bin'), { timeoutMs: 20000 });
  t.diagnostic(`50 MiB in ${Date.now() - t0} ms`);
});

test('a phone that drops mid-way gets the rest after rejoining, by naming the ranges it holds', { timeout: 40000 }, async () => {
  const share = await ask(admin, { type: 'user:create-share', folder: data, perms: ['download'] }, 'user:share-result');
  assert.equal(share.ok, true, JSON.stringify(share));
  const token = share.share.token;
  const size = 2 * MiB + 777;
  const src = randomFile(path.join(data, 'resume.bin'), size);
  const dst = path.join(out, 'resume.bin');

  // This phone reports what it consumes, as real phones do.
  const first = await joinPhone(rig, { deviceId: 'dev-guest', name: 'Guest', shareToken: token });
  const got = [];
  const from = rig.logSize();
  await assert.rejects(first.download('resume.bin', dst, { share: token, timeoutMs: 15000, onChunk: ({ position, length, received }) => {
    got.push([position, length]);
    if (received >= 3 * CHUNK && !first.closed) first.closeAbruptly();
  } }), { code: 'CLOSED' });
  // The host notices the dead channel and gives the send up instead of holding the phone busy.
  await rig.waitLog(/\[E\]\[download\] 发送异常: resume\.bin 已发送=\d+ B/, { from, timeoutMs: 10000 });
  await first.close();

  const have = coveredRanges(got);
  const held = have.reduce((n, [s, e]) => n + e - s, 0);
  assert.ok(held >= 3 * CHUNK && held < size, `held ${held} of ${size}`);
  const again = await joinPhone(rig, { deviceId: 'dev-guest', name: 'Guest', shareToken: token });
  const r = await again.download('resume.bin', dst, { share: token, have, timeoutMs: 15000 });
  assert.equal(r.ok, true, JSON.stringify(r.ack));
  assert.equal(r.meta.resume, true);
  assert.deepEqual(r.chunks, expectedChunks([[held, size]], chunkLimit(again)), 'only the missing bytes are sent');
  assert.equal(await sha256(dst), await sha256(src));
});

// Top-level MP4 boxes: [type, offset, size], as a player walks them.
function topBoxes(file) {
  const buf = fs.readFileSync(file);
  const boxes = [];
  for (let pos = 0; pos + 8 <= buf.length;) {
    let size = buf.readUInt32BE(pos);
    if (size === 1) size = Number(buf.readBigUInt64BE(pos + 8));
    else if (size === 0) size = buf.length - pos;
    boxes.push([buf.toString('latin1', pos + 4, pos + 8), pos, size]);
    if (size < 8) break;
    pos += size;
  }
  return boxes;
}

// A file whose moov box sits at the end goes out head first, then the moov box, then the media data, and the phone
// puts the pieces together into the very file.
async function moovFirst(src) {
  const size = fs.statSync(src).size;
  const moov = topBoxes(src).find(([type]) => type === 'moov');
  assert.ok(moov, 'the test file has a moov box');
  const [, at, len] = moov;
  assert.ok(at > CHUNK && at > size / 3 && at + len === size, `moov at ${at}+${len} of ${size}: not a late moov, the test proves nothing`);
  const layout = [{ offset: 0, size: CHUNK }, { offset: at, size: len }, { offset: CHUNK, size: at - CHUNK }];
  const from = rig.logSize();
  const dst = path.join(out, path.basename(src));
  const r = await admin.download(src, dst, { play: true, moovFirst: true, timeoutMs: 15000 });
  assert.equal(r.ok, true, JSON.stringify(r.ack));
  assert.deepEqual(r.meta.layout, layout);
  assert.equal(r.meta.seek, undefined, 'seeking was not asked for');
  assert.deepEqual(r.announced, []);
  assert.deepEqual(r.chunks, expectedChunks(layout.map((p) => [p.offset, p.offset + p.size]), limit));
  assert.equal(await sha256(dst), await sha256(src));
  await rig.waitLog(`moov 前置 layout: 0+${CHUNK} | ${at}+${len} | ${CHUNK}+${at - CHUNK}`, { from });
}

function box(type, payload) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(8 + payload.length);
  head.write(type, 4, 'latin1');
  return Buffer.concat([head, payload]);
}

test('an MP4 with its moov box at the end is sent moov-first and reassembled identical (boxes written here)', async () => {
  // ftyp, a "free" box with a 64-bit size to step over, 1.5 MiB of media data, then the moov box.
  const free = Buffer.alloc(16 + 100);
  free.writeUInt32BE(1);
  free.write('free', 4, 'latin1');
  free.writeBigUInt64BE(BigInt(free.length), 8);
  const file = path.join(data, 'late-moov.mp4');
  fs.writeFileSync(file, Buffer.concat([
    box('ftyp', Buffer.from('isom\0\0\x02\0isomiso2mp41', 'latin1')), free,
    box('mdat', crypto.randomBytes(1.5 * MiB)), box('moov', crypto.randomBytes(40000)),
  ]));
  await moovFirst(file);
});

const hasFfmpeg = (() => { try { execFileSync('ffmpeg', ['-version'], { stdio: 'ignore' }); return true; } catch (e) { return false; } })();

test('an MP4 made by ffmpeg without faststart is sent moov-first and reassembled identical',
  { skip: hasFfmpeg ? false : 'ffmpeg is not installed (Debian package "ffmpeg")' }, async () => {
    const file = path.join(data, 'encoded.mp4');
    // Every frame a key frame, so the media data outgrows the 256 KiB head and the moov box lands well past it.
    execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=4:size=320x240:rate=25',
      '-c:v', 'mpeg4', '-q:v', '2', '-g', '1', '-movflags', '-faststart', '-y', file], { timeout: 30000 });
    await moovFirst(file);
  });

test('a seek while playing sends the 8 MiB from the new position first, then the skipped part, then the rest', { timeout: 40000 }, async () => {
  const size = 20 * MiB;
  const src = randomFile(path.join(data, 'seek.bin'), size);
  const dst = path.join(out, 'seek.bin');
  // Far enough ahead that the sender, which may run a few MiB ahead of the phone, has not passed it yet.
  const to = 8 * MiB + 12345;
  const from = rig.logSize();
  let asked = false;
  const r = await admin.download(src, dst, { play: true, moovFirst: true, seek: true, timeoutMs: 15000, onChunk: () => {
    if (!asked) { asked = true; admin.send({ type: 'download:seek', offset: to }); }
  } });
  assert.equal(r.ok, true, JSON.stringify(r.ack));
  assert.equal(r.meta.seek, true);
  assert.equal(r.meta.layout, undefined, 'not an MP4: no layout');
  // Where the sender stood when it read the seek: everything before the first chunk at the new position.
  const stoodAt = r.chunks.findIndex(([p]) => p === to);
  assert.ok(stoodAt > 0, `no chunk at the seek position: ${JSON.stringify(r.announced)}`);
  const o = r.chunks.slice(0, stoodAt).reduce((n, [, len]) => n + len, 0);
  assert.ok(o < to, `the sender was already past the seek position (${o})`);
  const windowEnd = to + 8 * MiB;
  assert.deepEqual(r.announced, [0, to, o, windowEnd]);
  assert.deepEqual(r.chunks, expectedChunks([[0, o], [to, windowEnd], [o, to], [windowEnd, size]], limit));
  assert.equal(await sha256(dst), await sha256(src));
  await rig.waitLog(`拖动优先插队: seek.bin @${to} 补发1段，队首剩余3段`, { from });
});

test('nonsense offsets and held ranges are read the forgiving way and never cost a byte', async () => {
  const size = 5000;
  const src = randomFile(path.join(data, 'odd.bin'), size);
  const source = fs.readFileSync(src);
  const dst = path.join(out, 'odd.bin');
  const cases = [
    // [request options, file-meta offset, file-meta resume, ranges the host must send]
    [{ offset: -5 }, undefined, undefined, [[0, size]]],
    [{ offset: 10.5 }, undefined, undefined, [[0, size]]],
    [{ offset: '100' }, undefined, undefined, [[0, size]]],
    [{ offset: 1e15 }, size, undefined, []],
    [{ offset: 4000 }, 4000, undefined, [[4000, size]]],
    [{ have: 'all' }, undefined, undefined, [[0, size]]],
    [{ have: [5, 'x', [10], null, {}] }, undefined, undefined, [[0, size]]],
    [{ have: [[2000, 1000]] }, undefined, undefined, [[0, size]]],
    [{ have: [[-100, 500], [4000, 99999]] }, undefined, true, [[500, 4000]]],
    [{ have: [[0, 1000], [500, 2000]] }, undefined, true, [[2000, size]]],
    [{ have: [[0, size]] }, undefined, true, []],
  ];
  for (const [opts, offset, resume, ranges] of cases) {
    const what = JSON.stringify(opts);
    // The phone holds everything but the bytes it should get; those are zero until they arrive.
    const held = Buffer.from(source);
    for (const [s, e] of ranges) held.fill(0, s, e);
    fs.writeFileSync(dst, held);
    const r = await admin.download(src, dst, { ...opts, timeoutMs: 10000 });
    assert.equal(r.ok, true, `${what}: ${JSON.stringify(r.ack)}`);
    assert.deepEqual([r.meta.fileSize, r.meta.offset, r.meta.resume], [size, offset, resume], `${what}: ${JSON.stringify(r.meta)}`);
    assert.deepEqual(r.chunks, expectedChunks(ranges, limit), what);
    assert.ok(fs.readFileSync(dst).equals(source), `${what}: the reassembled file differs`);
  }
});

test('a share without "download" refuses downloads', async () => {
  const share = await ask(admin, { type: 'user:create-share', folder: data, perms: ['upload'] }, 'user:share-result');
  assert.equal(share.ok, true, JSON.stringify(share));
  const token = share.share.token;
  randomFile(path.join(data, 'private.bin'), 1000);
  const uploader = await joinPhone(rig, { deviceId: 'dev-uploader', name: 'Uploader', shareToken: token });
  const dst = path.join(out, 'private.bin');
  const r = await uploader.download('private.bin', dst, { share: token, fileName: 'private.bin', timeoutMs: 10000 });
  assert.equal(r.ok, false);
  assert.equal(r.meta, null, 'nothing announced');
  assert.deepEqual(r.ack, { type: 'file-ack', fileName: 'private.bin', success: false, reason: 'no-perm' });
  assert.equal(r.received, 0);
  assert.equal(fs.statSync(dst).size, 0);
});
