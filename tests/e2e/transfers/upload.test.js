// Uploads to the real host over real data channels: an interrupted upload resumes from the partial file it left,
// a name conflict is settled the way the phone chose, and nothing a phone gets wrong (names, sizes, order of
// messages, permissions) loses or corrupts a file on the computer. Results are compared with their sources by
// SHA-256.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { Rig, ask, MiB, joinPhone, randomFile, sha256, sha256Of } = require('./rig.js');

const rig = new Rig();
let admin; let src; let up;
const ls = (dir) => fs.readdirSync(dir).sort();

before(async () => {
  await rig.startServer();
  await rig.startHost();
  src = path.join(rig.dir, 'src');
  up = path.join(rig.dir, 'up');
  fs.mkdirSync(src);
  fs.mkdirSync(up);
  admin = await joinPhone(rig, { deviceId: 'dev-admin', name: 'Admin', activationCode: rig.bootCode });
});
after(() => rig.stop());

// The first answer of one of `types` for this request id, within a bound.
function answer(phone, types, requestId, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const done = (fn, v) => { clearTimeout(timer); phone.off('message', on); fn(v); };
    const on = (m) => { if (types.includes(m.type) && m.requestId === requestId) done(resolve, m); };
    const timer = setTimeout(() => done(reject, new Error(`no ${types.join('/')} for ${requestId} within ${timeoutMs} ms`)), timeoutMs);
    phone.on('message', on);
  });
}

// Announces an upload by hand and resolves to the host's first answer.
function announce(phone, msg) {
  const reply = answer(phone, ['file:accept', 'file:conflict', 'file-ack'], msg.requestId);
  phone.send({ type: 'file:upload', ...msg });
  return reply;
}

// Sends `blocks` as binary messages, then "file-complete", and resolves to the final "file-ack".
async function finish(phone, fileName, requestId, blocks = []) {
  for (const b of blocks) phone.sendBinary(b);
  const ack = answer(phone, ['file-ack'], requestId);
  phone.send({ type: 'file-complete', fileName, requestId });
  return ack;
}

test('an upload interrupted part-way resumes from the partial file after the phone rejoins', { timeout: 40000 }, async () => {
  const share = await ask(admin, { type: 'user:create-share', folder: up, perms: ['upload'] }, 'user:share-result');
  assert.equal(share.ok, true, JSON.stringify(share));
  const token = share.share.token;
  const size = 3 * MiB + 99;
  const file = randomFile(path.join(src, 'movie.bin'), size);
  const part = path.join(up, 'movie.bin.p2p.part');
  const stopAfter = MiB + 4321;

  const first = await joinPhone(rig, { deviceId: 'dev-mover', name: 'Mover', shareToken: token });
  const stopped = await first.upload(file, { share: token, requestId: 'movie-1', wantProgress: true, stopAfter });
  assert.deepEqual([stopped.type, stopped.sent, stopped.accept.offset], ['stopped', stopAfter, undefined]);
  // The host's once-a-second report says when every byte sent is in: only then is the phone's drop a clean cut.
  // Generous: on a loaded machine the last blocks may take a few report periods to arrive.
  const report = await first.waitFor('file:progress', { timeoutMs: 20000, match: (m) => m.received === stopAfter });
  assert.deepEqual(report, { type: 'file:progress', fileName: 'movie.bin', requestId: 'movie-1', received: stopAfter, expected: size });

  const from = rig.logSize();
  first.closeAbruptly();
  await first.close();
  await rig.waitLog('清理中断传输（保留.part供续传）', { from, timeoutMs: 10000 });
  assert.deepEqual(ls(up), ['movie.bin.p2p.part'], 'only the partial file, no final file yet');
  const prefix = Buffer.alloc(stopAfter);
  const fd = fs.openSync(file, 'r');
  fs.readSync(fd, prefix, 0, stopAfter, 0);
  fs.closeSync(fd);
  assert.equal(sha256Of(fs.readFileSync(part)), sha256Of(prefix), 'the partial file holds exactly the bytes sent');

  const again = await joinPhone(rig, { deviceId: 'dev-mover', name: 'Mover', shareToken: token });
  const ack = await again.upload(file, { share: token, requestId: 'movie-1', offset: stopAfter });
  assert.deepEqual(ack.accept, { type: 'file:accept', fileName: 'movie.bin', requestId: 'movie-1', offset: stopAfter });
  assert.deepEqual((({ type, fileName, requestId, success, reason, finalName }) => ({ type, fileName, requestId, success, reason, finalName }))(ack),
    { type: 'file-ack', fileName: 'movie.bin', requestId: 'movie-1', success: true, reason: undefined, finalName: undefined });
  assert.deepEqual(ls(up), ['movie.bin']);
  assert.equal(await sha256(path.join(up, 'movie.bin')), await sha256(file));
});

test('a name conflict is settled as the phone answers: skip, rename, overwrite', async () => {
  const dir = path.join(up, 'conflict');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'photo.jpg'), 'the original');
  fs.writeFileSync(path.join(dir, 'photo (1).jpg'), 'an earlier copy');
  const file = randomFile(path.join(src, 'photo.jpg'), 300000);
  const send = async (action) => {
    let asked = null;
    const requestId = `conflict-${action}`;
    const r = await admin.upload(file, { subPath: dir, requestId, onConflict: (m) => { asked = m; return action; } });
    assert.deepEqual(asked, { type: 'file:conflict', fileName: 'photo.jpg', requestId }, action);
    return r;
  };

  const skipped = await send('skip');
  assert.deepEqual([skipped.type, skipped.fileName, skipped.requestId, skipped.success, skipped.reason],
    ['file-ack', 'photo.jpg', 'conflict-skip', false, 'skipped']);
  assert.deepEqual(ls(dir), ['photo (1).jpg', 'photo.jpg']);
  assert.equal(fs.readFileSync(path.join(dir, 'photo.jpg'), 'utf8'), 'the original');

  const renamed = await send('rename');
  assert.equal(renamed.accept.saveAs, 'photo (2).jpg', JSON.stringify(renamed.accept));
  assert.deepEqual([renamed.success, renamed.finalName], [true, 'photo (2).jpg'], JSON.stringify(renamed));
  assert.deepEqual(ls(dir), ['photo (1).jpg', 'photo (2).jpg', 'photo.jpg']);
  assert.equal(await sha256(path.join(dir, 'photo (2).jpg')), await sha256(file));
  assert.equal(fs.readFileSync(path.join(dir, 'photo.jpg'), 'utf8'), 'the original');
  assert.equal(fs.readFileSync(path.join(dir, 'photo (1).jpg'), 'utf8'), 'an earlier copy');

  const replaced = await send('overwrite');
  assert.deepEqual([replaced.success, replaced.finalName, replaced.accept.saveAs], [true, undefined, undefined], JSON.stringify(replaced));
  assert.deepEqual(ls(dir), ['photo (1).jpg', 'photo (2).jpg', 'photo.jpg']);
  assert.equal(await sha256(path.join(dir, 'photo.jpg')), await sha256(file));
  assert.equal(fs.readFileSync(path.join(dir, 'photo (1).jpg'), 'utf8'), 'an earlier copy');
});

test('a share without "upload" refuses uploads', async () => {
  const share = await ask(admin, { type: 'user:create-share', folder: up, perms: ['download'] }, 'user:share-result');
  assert.equal(share.ok, true, JSON.stringify(share));
  const token = share.share.token;
  const reader = await joinPhone(rig, { deviceId: 'dev-reader', name: 'Reader', shareToken: token });
  const before = ls(up);
  const r = await reader.upload(randomFile(path.join(src, 'intruder.bin'), 5000), { share: token, requestId: 'no-perm' });
  assert.deepEqual((({ type, fileName, requestId, success, reason }) => ({ type, fileName, requestId, success, reason }))(r),
    { type: 'file-ack', fileName: 'intruder.bin', requestId: 'no-perm', success: false, reason: 'no-perm' });
  assert.deepEqual(ls(up), before);
});

test('names with separators or ".." are refused, and a nameless upload gets no answer', async () => {
  const dir = path.join(up, 'names');
  fs.mkdirSync(path.join(dir, 'inner'), { recursive: true });
  const acks = [];
  const collect = (m) => { if (m.type === 'file-ack') acks.push(m); };
  admin.on('message', collect);
  try {
    admin.send({ type: 'file:upload', fileSize: 10, subPath: dir, requestId: 'nameless' });
    admin.send({ type: 'file:upload', fileName: '', fileSize: 10, subPath: dir, requestId: 'nameless' });
    for (const [i, fileName] of ['../escape.txt', 'inner/x.txt', 'inner\\x.txt', '..', 'a..b'].entries()) {
      const r = await announce(admin, { fileName, fileSize: 10, subPath: path.join(dir, 'inner'), requestId: `bad-${i}` });
      assert.deepEqual(r, { type: 'file-ack', fileName, requestId: `bad-${i}`, success: false, reason: 'invalid-name' }, fileName);
    }
    assert.deepEqual(acks.filter((m) => m.requestId === 'nameless'), [], 'no answer to a missing or empty name');
  } finally {
    admin.off('message', collect);
  }
  assert.deepEqual(ls(dir), ['inner']);
  assert.deepEqual(ls(path.join(dir, 'inner')), []);
});

test('names with control characters are refused', async () => {
  const dir = path.join(up, 'control');
  fs.mkdirSync(dir);
  for (const [i, fileName] of ['bell\u0007.txt', 'two\nlines.txt', 'tab\t.txt', 'nul\u0000.txt', 'del\u007f.txt'].entries()) {
    const r = await announce(admin, { fileName, fileSize: 10, subPath: dir, requestId: `ctl-${i}` });
    assert.deepEqual(r, { type: 'file-ack', fileName, requestId: `ctl-${i}`, success: false, reason: 'invalid-name' }, JSON.stringify(fileName));
  }
  assert.deepEqual(ls(dir), []);
});

test('only the announced size counts: fewer or more bytes fail and leave nothing, even over a file meant to be replaced', async () => {
  const dir = path.join(up, 'sizes');
  fs.mkdirSync(dir);
  const bytes = crypto.randomBytes(1010);
  const run = async (fileName, requestId, blocks) => {
    const accept = await announce(admin, { fileName, fileSize: 1000, subPath: dir, requestId });
    assert.deepEqual(accept, { type: 'file:accept', fileName, requestId });
    return finish(admin, fileName, requestId, blocks);
  };
  const mismatch = (fileName, requestId) => ({ type: 'file-ack', fileName, requestId, success: false, reason: 'size-mismatch' });

  assert.deepEqual(await run('short.bin', 'short', [bytes.subarray(0, 999)]), mismatch('short.bin', 'short'));
  assert.deepEqual(await run('long.bin', 'long', [bytes.subarray(0, 1000), bytes.subarray(1000)]), mismatch('long.bin', 'long'));
  assert.deepEqual(await run('overrun.bin', 'overrun', [bytes]), mismatch('overrun.bin', 'overrun'));
  assert.deepEqual(ls(dir), [], 'no final file and no partial file');

  // The phone chose to replace an existing file, then sent too little: the existing file stays as it was.
  fs.writeFileSync(path.join(dir, 'keep.txt'), 'precious');
  const conflict = await announce(admin, { fileName: 'keep.txt', fileSize: 1000, subPath: dir, requestId: 'keep' });
  assert.equal(conflict.type, 'file:conflict');
  const accept = answer(admin, ['file:accept'], 'keep');
  admin.send({ type: 'file:conflict-resolve', fileName: 'keep.txt', requestId: 'keep', action: 'overwrite' });
  await accept;
  assert.deepEqual(await finish(admin, 'keep.txt', 'keep', [bytes.subarray(0, 500)]), mismatch('keep.txt', 'keep'));
  assert.deepEqual(ls(dir), ['keep.txt']);
  assert.equal(fs.readFileSync(path.join(dir, 'keep.txt'), 'utf8'), 'precious');

  // An empty file is a file.
  assert.equal((await announce(admin, { fileName: 'empty.txt', fileSize: 0, subPath: dir, requestId: 'empty' })).type, 'file:accept');
  assert.equal((await finish(admin, 'empty.txt', 'empty')).success, true);
  assert.equal(fs.statSync(path.join(dir, 'empty.txt')).size, 0);
});

test('out-of-order messages: stray bytes before an upload, a second upload during one, "file-complete" twice', async () => {
  const dir = path.join(up, 'order');
  fs.mkdirSync(dir);
  // Bytes nobody announced go nowhere: the upload that follows stores exactly its own bytes.
  admin.sendBinary(crypto.randomBytes(5000));
  const a = crypto.randomBytes(200000);
  assert.deepEqual(await announce(admin, { fileName: 'a.bin', fileSize: a.length, subPath: dir, requestId: 'a' }),
    { type: 'file:accept', fileName: 'a.bin', requestId: 'a' });
  assert.deepEqual(await announce(admin, { fileName: 'b.bin', fileSize: 10, subPath: dir, requestId: 'b' }),
    { type: 'file-ack', fileName: 'b.bin', requestId: 'b', success: false, reason: 'busy' });
  const ack = await finish(admin, 'a.bin', 'a', [a.subarray(0, 65536), a.subarray(65536)]);
  assert.deepEqual(ack, { type: 'file-ack', fileName: 'a.bin', requestId: 'a', success: true });
  assert.deepEqual(ls(dir), ['a.bin']);
  assert.equal(await sha256(path.join(dir, 'a.bin')), sha256Of(a));

  const again = await finish(admin, 'a.bin', 'a');
  assert.deepEqual([again.success, again.reason], [false, 'no-recv'], JSON.stringify(again));
  assert.equal(await sha256(path.join(dir, 'a.bin')), sha256Of(a), 'the stored file is untouched');
});
