// Things that go wrong around a host left running alone: it is killed in the middle of an upload, the service
// server goes away and comes back, the disk fills up under an upload, a data file is damaged on disk. In each case
// nothing already received is lost, the host says clearly what happened, and it goes on serving.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { Rig, ask, until } = require('../scenarios/helpers.js');
const { MiB, joinPhone, randomFile, sha256 } = require('../transfers/rig.js');

const rig = new Rig();
let admin; let src; let up;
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

async function uploadShare(folder) {
  const share = await ask(admin, { type: 'user:create-share', folder, perms: ['upload', 'download'] }, 'user:share-result');
  assert.equal(share.ok, true, JSON.stringify(share));
  return share.share.token;
}

test('the host killed mid-upload and started again resumes the partial file', { timeout: 60000 }, async () => {
  const token = await uploadShare(up);
  const size = 4 * MiB + 17;
  const file = randomFile(path.join(src, 'killed.bin'), size);
  const stopAfter = 2 * MiB;
  const phone = await joinPhone(rig, { deviceId: 'dev-killed', name: 'Killed', shareToken: token });
  await phone.upload(file, { share: token, requestId: 'k-1', wantProgress: true, stopAfter });
  await phone.waitFor('file:progress', { timeoutMs: 20000, match: (m) => m.received === stopAfter });

  rig.killHost('SIGKILL');
  await until('the host gone', () => rig.host.exitCode !== null || rig.host.signalCode !== null, { timeoutMs: 5000 });
  const part = path.join(up, 'killed.bin.p2p.part');
  const kept = fs.statSync(part).size;
  assert.equal(kept, stopAfter, 'every byte the host had reported is on disk');

  await rig.startHost({ args: [] });  // it was online before, so it goes online again by itself
  admin = await joinPhone(rig, { deviceId: 'dev-admin', name: 'Admin' });
  const again = await joinPhone(rig, { deviceId: 'dev-killed', name: 'Killed', shareToken: token });
  const ack = await again.upload(file, { share: token, requestId: 'k-1', offset: stopAfter });
  assert.equal(ack.accept.offset, stopAfter);
  assert.equal(ack.success, true, JSON.stringify(ack));
  assert.equal(await sha256(path.join(up, 'killed.bin')), await sha256(file));
  assert.ok(!fs.existsSync(part));
});

test('the service server restarted: the host registers again by itself and phones rejoin', { timeout: 60000 }, async () => {
  const from = rig.logSize();
  await rig.stopServer();
  await rig.waitLog(/\[E\]\[host\] 无法连接信令服务器|断开/, { from, timeoutMs: 15000 });
  await rig.startServer();
  await rig.waitRegistered({ timeoutMs: 40000 });
  await rig.waitLog(/\[I\]\[host\] 注册成功: 配对码=/, { from, timeoutMs: 5000 });
  const back = await joinPhone(rig, { deviceId: 'dev-admin', name: 'Admin' });
  const r = await ask(back, { type: 'user:list' }, 'user:list-result');
  assert.equal(r.isAdmin, true, 'the administrator is still the administrator');
  admin = back;
});

test('a full disk fails the upload clearly, keeps what arrived and harms nothing else', { timeout: 60000 }, async (t) => {
  const small = path.join(rig.dir, 'small');
  fs.mkdirSync(small);
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', small]);
  } catch (e) {
    t.skip('no tmpfs mount here (needs root): ' + e.message);
    return;
  }
  try {
    fs.writeFileSync(path.join(small, 'keep.txt'), 'keep me');
    const token = await uploadShare(small);
    const file = randomFile(path.join(src, 'big.bin'), 5 * MiB);
    const phone = await joinPhone(rig, { deviceId: 'dev-full', name: 'Full', shareToken: token });
    const from = rig.logSize();
    const ack = await phone.upload(file, { share: token, requestId: 'full-1' }).catch((e) => ({ error: e }));
    // The phone is told, one way or another, that the upload failed.
    if (!ack.error) assert.equal(ack.success, false, JSON.stringify(ack));
    await rig.waitLog(/\[E\]\[upload\] 写入失败，中止接收（保留\.part供续传）: big\.bin 已收=\d+\/5242880 \[[^\]]+\] \| 异常: No space left on device/,
      { from, timeoutMs: 20000 });
    assert.ok(!fs.existsSync(path.join(small, 'big.bin')), 'no final file claims to be complete');
    // What reached the disk is kept, and it is the file's true beginning, ready for a resume.
    const part = fs.readFileSync(path.join(small, 'big.bin.p2p.part'));
    assert.ok(part.length > 0);
    assert.ok(part.equals(fs.readFileSync(file).subarray(0, part.length)), 'the partial file is a clean prefix');
    assert.equal(fs.readFileSync(path.join(small, 'keep.txt'), 'utf8'), 'keep me');
    // The host goes on serving this phone and the others.
    const r = await ask(admin, { type: 'user:list' }, 'user:list-result', { timeoutMs: 3000 });
    assert.equal(r.isAdmin, true);
    await phone.close();
  } finally {
    try { execFileSync('umount', ['-l', small]); } catch (e) { /* already gone */ }
  }
});

test('a damaged data file: the host starts, says so, and keeps the damaged copy', { timeout: 60000 }, async () => {
  await rig.stopHost();
  const users = path.join(rig.logDir, 'users.json');
  fs.writeFileSync(users, '{"users": [ this is not json');
  const from = rig.logSize();
  await rig.startHost({ args: [] });
  await rig.waitLog('[W][host] 读取用户列表文件失败', { from });
  await rig.waitLog(`[W][host] 已保留损坏文件的副本: ${users}.damaged`, { from });
  assert.equal(fs.readFileSync(users + '.damaged', 'utf8'), '{"users": [ this is not json');
  const back = await joinPhone(rig, { deviceId: 'dev-admin', name: 'Admin' });
  const r = await ask(back, { type: 'user:list' }, 'user:list-result');
  assert.equal(r.myDeviceId, 'dev-admin');
  admin = back;
});
