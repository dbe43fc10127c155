// A phone that learns only the pairing code must not pass for the administrator: once the
// administrator has a connection password, a session naming its device id gets nothing until it
// proves the password, guesses are paused, and no password hash ever reaches a phone.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Rig, ask } = require('./helpers.js');

const rig = new Rig();
const ADMIN = 'dev-guarded-admin';
before(async () => {
  await rig.startServer();
  await rig.startHost();
  const admin = await rig.phone({ deviceId: ADMIN, name: 'Admin', activationCode: rig.bootCode });
  const set = await ask(admin, { type: 'auth:change-pwd', oldPassword: '', newPassword: 'secret123' }, 'auth:pwd-result');
  assert.equal(set.ok, true);
  const list = await ask(admin, { type: 'user:list' }, 'user:list-result');
  assert.equal(list.users.find((u) => u.deviceId === ADMIN).passwordHash, '******');
  await admin.close();
});
after(() => rig.stop());

test('an ordinary phone learns no administrator id and no hash; it is not locked without a password of its own', async () => {
  const guest = await rig.phone({ deviceId: 'dev-guest', name: 'Guest' });
  const r = await ask(guest, { type: 'user:list' }, 'user:list-result');
  assert.equal(r.adminDeviceId, 'admin');
  assert.deepEqual(r.users.map((u) => [u.deviceId, u.passwordHash]), [['dev-guest', '']]);
  const listing = await ask(guest, { type: 'file:list', path: '/' }, 'file-list-result');
  assert.equal(listing.error, '无访问权限，请扫描管理员分享的二维码');
  await guest.close();
});

test('a session naming the administrator gets refusals until it proves the password', async () => {
  const impostor = await rig.phone({ deviceId: ADMIN, name: 'Impostor' });
  const listing = await ask(impostor, { type: 'file:list', path: '/etc' }, 'file-list-result');
  assert.deepEqual(listing.files, []);
  assert.ok(listing.error);
  const users = await ask(impostor, { type: 'user:list' }, 'user:list-result');
  assert.equal(users.isAdmin, false);
  assert.equal(users.shares, undefined);
  assert.equal(users.users.length, 1);
  const share = await ask(impostor, { type: 'user:create-share', folder: '/', perms: ['download'] }, 'user:share-result');
  assert.equal(share.ok, false);
  await rig.waitLog('未验证连接密码，拒绝请求: user:create-share');
  const denied = await ask(impostor, { type: 'auth:verify', password: 'guess' }, 'auth:denied');
  assert.equal(denied.error, '连接密码错误');
  await impostor.close();

  const back = await rig.phone({ deviceId: ADMIN, name: 'Admin' });
  await ask(back, { type: 'auth:verify', password: 'secret123' }, 'auth:ok');
  const mine = await ask(back, { type: 'file:list', path: '/' }, 'file-list-result');
  assert.ok(mine.files.length > 0 && !mine.error);
  await back.close();
});

test('after five wrong passwords even the right one is denied for a while', async () => {
  for (let n = 0; n < 5; n++) {
    const p = await rig.phone({ deviceId: ADMIN, name: 'Guesser' });
    await ask(p, { type: 'auth:verify', password: `guess-${n}` }, 'auth:denied');
    await p.close();
  }
  const p = await rig.phone({ deviceId: ADMIN, name: 'Admin' });
  const r = await ask(p, { type: 'auth:verify', password: 'secret123' }, 'auth:denied');
  assert.equal(r.error, '连接密码错误');
  await rig.waitLog('连接密码错误次数过多，暂停校验');
  await p.close();
});
