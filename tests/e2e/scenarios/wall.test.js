// The video wall from phones: the library scanned from its configured root, cleaned titles, posters from a
// same-name picture or drawn, downloads of wall videos over the data channel, and the refusals of a hidden wall
// and of a phone admitted only through a share link.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const http = require('http');
const { execFileSync } = require('child_process');
const { Rig, ask, until, ROOT } = require('./helpers.js');
const { Reassembler } = require(path.join(ROOT, 'tools/phone-sim/download.js'));

const MOVIE = 'Movie.Name.2019.1080p.BluRay.x264.mkv';
const SHOW = 'Show.S01E03.720p.mkv';
const CN = '【高清】流浪地球2 (2023) 国语中字.mp4';

const rig = new Rig();
const hidden = new Rig();
let lib; let admin; let user; let guest; let items = [];

const list = (phone) => ask(phone, { type: 'wall:list' }, 'wall:list-result');
const byName = (name) => items.find((x) => x.name === name);

// Width and height from a JPEG's start-of-frame marker.
function jpegSize(buf) {
  if (buf[0] !== 0xff || buf[1] !== 0xd8) return null;
  for (let i = 2; i + 9 < buf.length;) {
    if (buf[i] !== 0xff) { i++; continue; }
    const m = buf[i + 1];
    if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc) return { h: buf.readUInt16BE(i + 5), w: buf.readUInt16BE(i + 7) };
    i += 2 + buf.readUInt16BE(i + 2);
  }
  return null;
}

// "wall:download": the host's messages placed as a phone places them.
function wallDownload(phone, request, timeoutMs = 15000) {
  let bytes = Buffer.alloc(0);
  const r = new Reassembler({
    write: (pos, buf) => {
      if (bytes.length < pos + buf.length) bytes = Buffer.concat([bytes, Buffer.alloc(pos + buf.length - bytes.length)]);
      buf.copy(bytes, pos);
    },
  });
  return new Promise((resolve, reject) => {
    const done = (err, value) => { clearTimeout(timer); phone.off('message', onMessage); if (err) reject(err); else resolve(value); };
    const timer = setTimeout(() => done(new Error('wall download: nothing for ' + timeoutMs + ' ms')), timeoutMs);
    const onMessage = (msg) => {
      let kind;
      try { kind = r.accept(msg); } catch (e) { done(e); return; }
      if (kind === 'complete' || kind === 'ack') done(null, { meta: r.meta, complete: r.complete, ack: r.ack, bytes });
    };
    phone.on('message', onMessage);
    phone.send(request);
  });
}

function library(dir) {
  fs.mkdirSync(path.join(dir, 'sub'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true });
  fs.writeFileSync(path.join(dir, MOVIE), 'MOVIE-BYTES');
  fs.writeFileSync(path.join(dir, 'sub', SHOW), 'SHOW');
  fs.writeFileSync(path.join(dir, CN), 'CN');
  fs.writeFileSync(path.join(dir, 'node_modules', 'skip.mp4'), 'NM');
  fs.writeFileSync(path.join(dir, 'types.d.ts'), 'declare const x: number;');
  // Modification times set the list's order: the series is the newest, the movie the oldest.
  fs.utimesSync(path.join(dir, MOVIE), 1600000000, 1600000000);
  fs.utimesSync(path.join(dir, CN), 1650000000, 1650000000);
  fs.utimesSync(path.join(dir, 'sub', SHOW), 1700000000, 1700000000);
}

function wallConfig(root, phoneVisible) {
  return { 'Documents/mirohost_wall/wall_config.json': JSON.stringify({ roots: [root], phoneVisible }) };
}

before(async () => {
  await rig.startServer();
  lib = path.join(rig.dir, 'videos');
  library(lib);
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=1200x1800', '-frames:v', '1',
    path.join(lib, MOVIE.replace(/\.mkv$/, '.jpg'))], { stdio: 'ignore' });
  await rig.startHost({ files: wallConfig(lib, true) });
  admin = await rig.phone({ deviceId: 'wall-admin', name: 'Admin', activationCode: rig.bootCode });
  user = await rig.phone({ deviceId: 'wall-user', name: 'User' });
  const share = await ask(admin, { type: 'user:create-share', folder: lib, perms: ['download'] }, 'user:share-result');
  assert.equal(share.ok, true, JSON.stringify(share));
  guest = await rig.phone({ deviceId: 'wall-guest', name: 'Guest', shareToken: share.share.token });
  items = await until('three videos on the wall', async () => {
    const r = await list(admin);
    return r.items.length === 3 && r.items;
  }, { timeoutMs: 20000, everyMs: 300 });
});
after(async () => { await rig.stop(); await hidden.stop(); });

test('the wall lists its videos newest first, in client form, with cleaned titles', async () => {
  assert.deepEqual(items.map((x) => x.name), [SHOW, CN, MOVIE]);
  for (const x of items) assert.deepEqual(Object.keys(x), ['id', 'name', 'title', 'year', 'type', 'size', 'posterFrom']);
  assert.deepEqual([byName(MOVIE).title, byName(MOVIE).year, byName(MOVIE).type, byName(MOVIE).size], ['Movie Name', '2019', 'movie', 11]);
  assert.deepEqual([byName(SHOW).title, byName(SHOW).year, byName(SHOW).type], ['Show', null, 'tv']);
  assert.deepEqual([byName(CN).title, byName(CN).year, byName(CN).type], ['流浪地球2', '2023', 'movie']);
  await rig.waitLog(/\[I\]\[wall\] 影视库列表下发: 3 条 \[/);
  // An ordinary user sees the same wall.
  assert.deepEqual((await list(user)).items.map((x) => x.id), items.map((x) => x.id));
});

test('posters: the same-name picture scaled to 400 wide, drawn placeholders for the rest', async () => {
  await until('posters for every video', async () => {
    const r = await list(admin);
    const from = Object.fromEntries(r.items.map((x) => [x.name, x.posterFrom]));
    return from[MOVIE] === 'local' && from[SHOW] === 'placeholder' && from[CN] === 'placeholder';
  }, { timeoutMs: 60000, everyMs: 1000 });
  const movie = await ask(admin, { type: 'wall:poster', id: byName(MOVIE).id }, 'wall:poster-result');
  assert.deepEqual(Object.keys(movie), ['type', 'id', 'ok', 'mime', 'dataBase64']);
  assert.deepEqual([movie.ok, movie.mime], [true, 'image/jpeg']);
  assert.deepEqual(jpegSize(Buffer.from(movie.dataBase64, 'base64')), { w: 400, h: 600 });
  const show = await ask(admin, { type: 'wall:poster', id: byName(SHOW).id }, 'wall:poster-result');
  assert.deepEqual(jpegSize(Buffer.from(show.dataBase64, 'base64')), { w: 400, h: 560 });
  const none = await ask(admin, { type: 'wall:poster', id: 'nope' }, 'wall:poster-result');
  assert.deepEqual(none, { type: 'wall:poster-result', id: 'nope', ok: false });
  await rig.waitLog(/\[I\]\[wall\] 封面\[本地同名\]: Movie\.Name\.2019\.1080p\.BluRay\.x264\.mkv/);
  await rig.waitLog(/\[I\]\[wall\] 封面\[占位\]: Show\.S01E03\.720p\.mkv/);
  await rig.waitLog(/\[W\]\[wall\] 豆瓣搜索失败: Show \| 异常: /);
  const stored = JSON.parse(fs.readFileSync(path.join(rig.home, 'Documents/mirohost_wall/wall_cache.json'), 'utf8'));
  assert.equal(stored.version, 1);
  assert.equal(stored.items.find((x) => x.name === SHOW).lastScrapeVersion, '1.2');
});

test('wall:download sends the video over the data channel under its name', async () => {
  const r = await wallDownload(admin, { type: 'wall:download', id: byName(MOVIE).id });
  assert.ok(r.complete, JSON.stringify(r.ack));
  assert.equal(r.meta.fileName, MOVIE);
  assert.equal(r.bytes.toString(), 'MOVIE-BYTES');
  // The request's fields go along: an offset resumes.
  const part = await wallDownload(admin, { type: 'wall:download', id: byName(MOVIE).id, offset: 6 });
  assert.equal(part.bytes.subarray(6).toString(), 'BYTES');
  await rig.waitLog(/\[I\]\[wall\] 影视库远程播放（下载边下边播）: Movie\.Name\.2019\.1080p\.BluRay\.x264\.mkv \[/);
  const missing = await ask(admin, { type: 'wall:download', id: 'nope' }, 'file-ack');
  assert.deepEqual([missing.fileName, missing.success, missing.reason], ['', false, 'not-found']);
});

// One ranged GET to the LAN stream server.
function streamGet(port, token, range) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/play?token=' + token, headers: { range } }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts) }));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('stream request timed out')));
    req.end();
  });
}

test('wall:play starts the LAN stream of the video under its name', async () => {
  const ready = await ask(admin, { type: 'wall:play', id: byName(MOVIE).id }, 'stream-ready');
  assert.deepEqual([ready.fileName, ready.fileSize], [MOVIE, 11]);
  const r = await streamGet(ready.port, ready.token, 'bytes=0-4');
  assert.deepEqual([r.status, r.body.toString()], [206, 'MOVIE']);
  await rig.waitLog(/\[I\]\[wall\] 影视库播放: Movie\.Name\.2019\.1080p\.BluRay\.x264\.mkv \[/);
  // One stream at a time: the stream server itself refuses a second one.
  const busy = await ask(user, { type: 'wall:play', id: byName(CN).id }, 'stream-error');
  assert.deepEqual([busy.fileName, busy.reason], [CN, 'busy']);
  admin.send({ type: 'file:stream-stop' });
});

test('a video gone since the scan is refused under its name', async () => {
  fs.renameSync(path.join(lib, CN), path.join(rig.dir, 'moved.mp4'));
  try {
    const play = await ask(admin, { type: 'wall:play', id: byName(CN).id }, 'stream-error');
    assert.deepEqual([play.fileName, play.reason], [CN, 'not-found']);
    const dl = await ask(admin, { type: 'wall:download', id: byName(CN).id }, 'file-ack');
    assert.deepEqual([dl.fileName, dl.success, dl.reason], [CN, false, 'not-found']);
    const unknown = await ask(admin, { type: 'wall:play', id: 'nope' }, 'stream-error');
    assert.deepEqual([unknown.fileName, unknown.reason], ['', 'not-found']);
  } finally {
    fs.renameSync(path.join(rig.dir, 'moved.mp4'), path.join(lib, CN));
  }
});

test('a phone admitted only through a share link sees the wall as hidden', async () => {
  const r = await list(guest);
  assert.deepEqual(r.items, []);
  const play = await ask(guest, { type: 'wall:play', id: byName(MOVIE).id }, 'stream-error');
  assert.deepEqual([play.fileName, play.reason], ['', 'no-perm']);
  const dl = await ask(guest, { type: 'wall:download', id: byName(MOVIE).id }, 'file-ack');
  assert.deepEqual([dl.fileName, dl.success, dl.reason], ['', false, 'no-perm']);
  const poster = await ask(guest, { type: 'wall:poster', id: byName(MOVIE).id }, 'wall:poster-result');
  assert.equal(poster.ok, true);
});

test('wall:rescrape is logged and retries the placeholders', async () => {
  const from = rig.logSize();
  // A pass that is still running (each list request ends in one) ignores the request: ask again until one starts.
  await until('a placeholder drawn again', () => {
    admin.send({ type: 'wall:rescrape' });
    return /\[I\]\[wall\] 封面\[占位\]: /.test(rig.logSince(from));
  }, { timeoutMs: 40000, everyMs: 2500 });
  await rig.waitLog(/\[I\]\[wall\] 手机端请求重新刮削 \[/, { from });
});

test('with the wall hidden from phones only posters are answered', async () => {
  await hidden.startServer();
  const dir = path.join(hidden.dir, 'videos');
  library(dir);
  await hidden.startHost({ files: wallConfig(dir, false) });
  const phone = await hidden.phone({ deviceId: 'hidden-admin', activationCode: hidden.bootCode });
  assert.deepEqual((await list(phone)).items, []);
  const cacheFile = path.join(hidden.home, 'Documents/mirohost_wall/wall_cache.json');
  const id = await until('the hidden wall scanned', () => {
    const cache = JSON.parse(fs.readFileSync(cacheFile, 'utf8'));
    return cache.items.length === 3 && cache.items[0].id;
  }, { timeoutMs: 15000, everyMs: 200 });
  const play = await ask(phone, { type: 'wall:play', id }, 'stream-error');
  assert.deepEqual([play.fileName, play.reason], ['', 'no-perm']);
  const dl = await ask(phone, { type: 'wall:download', id }, 'file-ack');
  assert.deepEqual([dl.fileName, dl.success, dl.reason], ['', false, 'no-perm']);
  await until('a poster answered although the wall is hidden', async () => {
    const poster = await ask(phone, { type: 'wall:poster', id }, 'wall:poster-result');
    return poster.ok === true;
  }, { timeoutMs: 30000, everyMs: 500 });
});
