// Who may do what: the boot code makes the first phone administrator, an administrator code from a newcomer only
// raises a claim while an administrator exists, and a share token admits a phone to that share alone.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { Rig, ask, until } = require('./helpers.js');

const rig = new Rig();
let admin;
before(async () => {
  await rig.startServer();
  await rig.startHost();
  // Joined here so that each test below can also be run alone (--test-name-pattern).
  admin = await rig.phone({ deviceId: 'dev-admin', name: 'Admin', activationCode: rig.bootCode });
});
after(() => rig.stop());

test('a phone joining with the boot code becomes the administrator', async () => {
  const r = await ask(admin, { type: 'user:list' }, 'user:list-result');
  assert.equal(r.isAdmin, true);
  assert.equal(r.myDeviceId, 'dev-admin');
  assert.equal(r.adminDeviceId, null);
  assert.deepEqual(r.users.map((u) => [u.deviceId, u.isAdmin, u.online]), [['dev-admin', true, true]]);
  assert.ok(Array.isArray(r.shares), 'the administrator also gets the shares');
  await rig.waitLog('管理员码激活，自动授权: Admin (dev-admin)');
  assert.equal(rig.readJson('admin.json').adminDeviceId, 'dev-admin');
  // Granting the administrator retires the boot code: it is neither kept nor offered to the server any more.
  await rig.waitLog(/\[I\]\[host\] 激活码已同步服务器: 0 个/);
  await until('the boot code removed from act-codes.json', () => !rig.readJson('act-codes.json').some((e) => e.code === rig.bootCode), { timeoutMs: 5000 });
});

test('an administrator code from a new phone while an administrator exists raises a claim, nothing more', async () => {
  const created = await ask(admin, { type: 'user:create-code' }, 'user:code-result');
  assert.equal(created.ok, true);
  assert.match(created.code, /^[ABCDEFGHJKLMNPQRSTUVWXYZ2-9]{8}$/);

  const from = rig.logSize();
  const claimant = await rig.phone({ deviceId: 'dev-claim', name: 'Claimant', activationCode: created.code });
  await rig.waitLog('已有管理员，管理员码激活转更换申请: Claimant (dev-claim)', { from });

  // Admitted as an ordinary user: it sees itself only and learns that an administrator exists.
  const mine = await ask(claimant, { type: 'user:list' }, 'user:list-result');
  assert.equal(mine.isAdmin, false);
  assert.equal(mine.adminDeviceId, 'admin'); // a stand-in, never the administrator's device id
  assert.deepEqual(mine.users.map((u) => [u.deviceId, u.isAdmin]), [['dev-claim', false]]);
  assert.equal(mine.shares, undefined, 'shares are for the administrator only');

  // The pending request is kept: a second claim is turned away because one is already waiting.
  const again = await ask(claimant, { type: 'user:claim-admin' }, 'user:claim-result');
  assert.deepEqual([again.ok, again.error], [false, '已有待确认的申请，请稍后再试']);

  // While it waits, another administrator code counts as an ordinary join.
  const second = await ask(admin, { type: 'user:create-code' }, 'user:code-result');
  const from2 = rig.logSize();
  const third = await rig.phone({ deviceId: 'dev-third', name: 'Third', activationCode: second.code });
  await rig.waitLog('已有管理员或存在待确认申请，管理员码按普通用户处理: Third', { from: from2 });
  assert.equal((await ask(third, { type: 'user:list' }, 'user:list-result')).isAdmin, false);

  // The administrator is unchanged and sees all three users.
  const all = await ask(admin, { type: 'user:list' }, 'user:list-result');
  assert.equal(all.isAdmin, true);
  assert.deepEqual(all.users.filter((u) => u.isAdmin).map((u) => u.deviceId), ['dev-admin']);
  assert.deepEqual(all.users.map((u) => u.deviceId).sort(), ['dev-admin', 'dev-claim', 'dev-third']);
  assert.equal(rig.readJson('admin.json').adminDeviceId, 'dev-admin');

  // Admin-only requests from the claimant are refused and change nothing.
  const code = await ask(claimant, { type: 'user:create-code' }, 'user:code-result');
  assert.deepEqual([code.ok, code.error], [false, '仅管理员可生成激活码']);
  const share = await ask(claimant, { type: 'user:create-share', folder: rig.home, perms: ['download'] }, 'user:share-result');
  assert.deepEqual([share.ok, share.error], [false, '仅管理员可执行此操作']);
});

test('a phone with a share token becomes a share-only user of that share', async () => {
  const folder = path.join(rig.dir, 'shared');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'note.txt'), 'hello');
  const created = await ask(admin, { type: 'user:create-share', folder, perms: ['download', 'rename'] }, 'user:share-result');
  assert.equal(created.ok, true, JSON.stringify(created));
  assert.equal(created.error, null);
  assert.equal(created.share.folder, folder);
  assert.deepEqual(created.share.perms, ['download'], 'unknown permissions are dropped');
  assert.equal(created.share.targetDeviceId, undefined, 'a share without device is public');
  const token = created.share.token;
  assert.match(token, /^[ABCDEFGHJKLMNPQRSTUVWXYZ2-9]{8}$/);

  const from = rig.logSize();
  const guest = await rig.phone({ deviceId: 'dev-guest', name: 'Guest', shareToken: token });
  await rig.waitLog(`共享码用户绑定共享: shared`, { from });

  const me = await ask(guest, { type: 'user:list' }, 'user:list-result');
  assert.equal(me.isAdmin, false);
  assert.equal(me.users.length, 1);
  assert.equal(me.users[0].shareOnly, true);
  assert.deepEqual(me.users[0].shares.map((s) => s.token), [token]);
  // The guest reads its share by name; where it lies on the PC is the administrator's to know.
  assert.deepEqual(Object.keys(me.users[0].shares[0]), ['token', 'folder', 'perms']);
  assert.equal(me.users[0].shares[0].folder, 'shared');
  assert.ok(!JSON.stringify(me).includes(rig.dir), 'no path of the PC reaches the guest');

  const listed = await ask(guest, { type: 'file:list', share: token, path: '' }, 'file-list-result');
  assert.equal(listed.error, undefined, JSON.stringify(listed));
  assert.equal(listed.share, token);
  assert.deepEqual(listed.perms, ['download']);
  assert.deepEqual(listed.files.map((f) => [f.name, f.type, f.size, f.path]), [['note.txt', 'file', 5, 'note.txt']]);

  const outside = await ask(guest, { type: 'file:list', path: rig.home }, 'file-list-result');
  assert.deepEqual([outside.error, outside.files], ['无访问权限，请扫描管理员分享的二维码', []]);

  // A share user may not claim the administrator.
  const claim = await ask(guest, { type: 'user:claim-admin' }, 'user:claim-result');
  assert.deepEqual([claim.ok, claim.error], [false, '仅正式用户可申请成为管理员']);
  assert.deepEqual(rig.readJson('shares.json').map((s) => s.token), [token]);
});

test('a share token that names no share is refused and the phone is sent away', async () => {
  const from = rig.logSize();
  await assert.rejects(rig.phone({ deviceId: 'dev-bogus', name: 'Bogus', shareToken: 'ZZZZZZZZ', timeoutMs: 15000 }),
    (e) => e.code === 'KICKED' || e.code === 'DISCONNECTED');
  await rig.waitLog('拒绝无效共享码加入: Bogus (dev-bogus)', { from });
  const users = await ask(admin, { type: 'user:list' }, 'user:list-result');
  assert.ok(!users.users.some((u) => u.deviceId === 'dev-bogus'));
});
