// Streaming a video over the LAN and thumbnails, as phones use them: the stream server answers
// real HTTP range requests byte for byte and goes away with its phone; thumbnail requests are
// bounded per phone without holding up another phone, and shares keep their permissions.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { execFileSync } = require('child_process');
const { Rig, ask, until } = require('./helpers.js');

const rig = new Rig();
let admin, data, video, viewToken, uploadOnlyToken;

function get(port, pathAndQuery, { method = 'GET', range } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: pathAndQuery, method, headers: range ? { range } : {} }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('http timeout')));
    req.end();
  });
}

// The pixel size from a JPEG's start-of-frame marker.
function jpegSize(buf) {
  for (let i = 2; i + 9 < buf.length;) {
    if (buf[i] !== 0xff) { i++; continue; }
    const m = buf[i + 1];
    if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc) return [buf.readUInt16BE(i + 7), buf.readUInt16BE(i + 5)];
    i += 2 + buf.readUInt16BE(i + 2);
  }
  return null;
}

before(async () => {
  await rig.startServer();
  await rig.startHost();
  data = path.join(rig.dir, 'media');
  fs.mkdirSync(path.join(data, 'shared'), { recursive: true });
  video = Buffer.alloc(3 * 1024 * 1024 + 17);
  for (let i = 0; i < video.length; i++) video[i] = (i * 7 + (i >> 11)) & 0xff;
  fs.writeFileSync(path.join(data, 'shared', 'clip.mp4'), video);
  fs.writeFileSync(path.join(data, 'shared', 'second.mkv'), 'second');
  fs.writeFileSync(path.join(data, 'shared', 'notes.txt'), 'text');
  // One slow picture to decode (a full-size PNG), copied so each copy is a thumbnail of its own.
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=4000x3000', '-frames:v', '1',
    path.join(data, 'slow0.png')]);
  for (let n = 1; n < 9; n++) fs.copyFileSync(path.join(data, 'slow0.png'), path.join(data, `slow${n}.png`));
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=640x480', '-frames:v', '1',
    path.join(data, 'shared', 'photo.jpg')]);

  admin = await rig.phone({ deviceId: 'dev-media-admin', name: 'Admin', activationCode: rig.bootCode });
  const mk = (perms) => ask(admin, { type: 'user:create-share', folder: path.join(data, 'shared'), perms }, 'user:share-result');
  viewToken = (await mk(['download'])).share.token;
  uploadOnlyToken = (await mk(['upload'])).share.token;
});
after(() => rig.stop());

test('a stream serves ranges byte for byte, refuses a second stream, and stops with its phone', async () => {
  const viewer = await rig.phone({ deviceId: 'dev-stream-viewer', name: 'Viewer', shareToken: viewToken });
  const ready = await ask(viewer, { type: 'file:stream', share: viewToken, path: 'clip.mp4' }, 'stream-ready');
  assert.deepEqual(Object.keys(ready), ['type', 'fileName', 'fileSize', 'port', 'token', 'lanIps']);
  assert.equal(ready.fileSize, video.length);
  const q = `/play?token=${ready.token}`;
  const start = 1024 * 1024 - 5, end = 2 * 1024 * 1024 + 3;
  const part = await get(ready.port, q, { range: `bytes=${start}-${end}` });
  assert.equal(part.status, 206);
  assert.equal(part.headers['content-range'], `bytes ${start}-${end}/${video.length}`);
  assert.ok(part.body.equals(video.subarray(start, end + 1)));
  const whole = await get(ready.port, q);
  assert.equal(whole.status, 200);
  assert.ok(whole.body.equals(video));

  const busy = await ask(admin, { type: 'file:stream', path: path.join(data, 'shared', 'second.mkv') }, 'stream-error');
  assert.deepEqual(busy, { type: 'stream-error', fileName: 'second.mkv', reason: 'busy' });

  await viewer.close();
  await rig.waitLog('流媒体服务器已停止');
  await assert.rejects(get(ready.port, q));
  const next = await ask(admin, { type: 'file:stream', path: path.join(data, 'shared', 'second.mkv') }, 'stream-ready');
  assert.notEqual(next.token, ready.token);
  admin.send({ type: 'file:stream-stop' });
  await until('the stopped server to refuse connections', () => get(next.port, `/play?token=${next.token}`).then(() => false, () => true), { timeoutMs: 5000 });
});

test('stream refusals: permission, names outside the share, not a video', async () => {
  const uploader = await rig.phone({ deviceId: 'dev-stream-uploader', name: 'Uploader', shareToken: uploadOnlyToken });
  const viewer = await rig.phone({ deviceId: 'dev-stream-viewer', name: 'Viewer', shareToken: viewToken });
  const cases = [
    [uploader, { share: uploadOnlyToken, path: 'clip.mp4', fileName: 'clip.mp4' }, 'no-perm', 'clip.mp4'],
    [uploader, { path: path.join(data, 'shared', 'clip.mp4'), fileName: 'asked.mp4' }, 'no-perm', 'asked.mp4'],
    [viewer, { share: viewToken, path: '../slow0.png' }, 'not-found', 'slow0.png'],
    [admin, { share: viewToken, path: 'clip.mp4', fileName: 'clip.mp4' }, 'no-perm', 'clip.mp4'],
    [admin, { path: path.join(data, 'shared', 'missing.mp4') }, 'not-found', 'missing.mp4'],
    [admin, { path: path.join(data, 'shared', 'notes.txt') }, 'not-video', 'notes.txt'],
  ];
  for (const [phone, req, reason, fileName] of cases) {
    const r = await ask(phone, { type: 'file:stream', ...req }, 'stream-error');
    assert.equal(r.reason, reason, JSON.stringify(req));
    assert.equal(r.fileName, fileName, JSON.stringify(req));
  }
  await uploader.close();
  await viewer.close();
});

test('a ninth thumbnail request of one phone is refused at once while another phone is served', async () => {
  const viewer = await rig.phone({ deviceId: 'dev-thumb-viewer', name: 'Viewer', shareToken: viewToken });
  const eight = [];
  for (let n = 0; n < 8; n++) eight.push(ask(admin, { type: 'thumb:req', path: path.join(data, `slow${n}.png`) }, 'thumb:result', { timeoutMs: 60000 }));
  const ninth = await ask(admin, { type: 'thumb:req', path: path.join(data, 'slow8.png') }, 'thumb:result');
  assert.deepEqual(Object.keys(ninth), ['type', 'requestId', 'ok']);
  assert.equal(ninth.ok, false);
  const other = await ask(viewer, { type: 'thumb:req', share: viewToken, path: 'photo.jpg' }, 'thumb:result', { timeoutMs: 60000 });
  assert.equal(other.ok, true);
  assert.deepEqual(jpegSize(Buffer.from(other.dataBase64, 'base64')), [200, 150]);
  for (const r of await Promise.all(eight)) {
    assert.deepEqual(Object.keys(r), ['type', 'requestId', 'ok', 'mime', 'dataBase64']);
    assert.deepEqual(jpegSize(Buffer.from(r.dataBase64, 'base64')), [200, 150]);
  }
  // Once the eight are answered the phone may ask again.
  const again = await ask(admin, { type: 'thumb:req', path: path.join(data, 'slow8.png') }, 'thumb:result', { timeoutMs: 60000 });
  assert.equal(again.ok, true);
  await viewer.close();
});

test('thumbnail refusals: a share without download, no share for a non-administrator, not an image', async () => {
  const uploader = await rig.phone({ deviceId: 'dev-thumb-uploader', name: 'Uploader', shareToken: uploadOnlyToken });
  const viewer = await rig.phone({ deviceId: 'dev-thumb-viewer', name: 'Viewer', shareToken: viewToken });
  for (const [phone, req] of [
    [uploader, { share: uploadOnlyToken, path: 'photo.jpg' }],
    [uploader, { path: path.join(data, 'shared', 'photo.jpg') }],
    [admin, { path: path.join(data, 'shared', 'notes.txt') }],
    [viewer, { share: viewToken, path: '../slow0.png' }],
    [viewer, { share: viewToken, path: 'missing.jpg' }],
  ]) {
    const r = await ask(phone, { type: 'thumb:req', ...req }, 'thumb:result');
    assert.equal(r.ok, false, JSON.stringify(req));
  }
  await uploader.close();
  await viewer.close();
});
