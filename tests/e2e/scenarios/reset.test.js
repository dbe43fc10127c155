// A reset ordered through the service server's admin API wipes the host's local identity (users, administrator,
// shares, codes, removed devices) but keeps what identifies the computer itself.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { Rig, ask, until } = require('./helpers.js');

const IDENTITY = ['admin.json', 'users.json', 'shares.json', 'act-codes.json', 'removed-devices.json'];
const KEPT = ['host_token', 'device_name', 'machine_id'];

const rig = new Rig();
before(async () => {
  await rig.startServer();
  await rig.startHost({ files: {
    '.config/mirohost/device_name': '测试电脑\n',
    '.config/mirohost/machine_id': 'Mtestmachine0001\n',
  } });
});
after(() => rig.stop());

test('a reset deletes exactly the five identity files and keeps token, device name and machine id', async () => {
  // Produce every identity file: an administrator, a share, a code, and a removed device.
  const admin = await rig.phone({ deviceId: 'dev-admin', name: 'Admin', activationCode: rig.bootCode });
  const folder = path.join(rig.dir, 'shared');
  fs.mkdirSync(folder);
  assert.equal((await ask(admin, { type: 'user:create-share', folder, perms: ['download'] }, 'user:share-result')).ok, true);
  assert.equal((await ask(admin, { type: 'user:create-code' }, 'user:code-result')).ok, true);
  await rig.phone({ deviceId: 'dev-other', name: 'Other' });
  assert.deepEqual(await ask(admin, { type: 'user:remove', deviceId: 'dev-other' }, 'user:remove-result'),
    { type: 'user:remove-result', ok: true });
  await until('all identity files written', () => IDENTITY.every((f) => fs.existsSync(path.join(rig.logDir, f))));
  assert.ok('dev-other' in rig.readJson('removed-devices.json'));

  const kept = Object.fromEntries(KEPT.map((f) => [f, fs.readFileSync(path.join(rig.configDir, f), 'utf8')]));
  assert.match(kept.host_token.trim(), /^[0-9a-f]{32}$/);
  const logFolderBefore = fs.readdirSync(rig.logDir).filter((f) => !IDENTITY.includes(f)).sort();

  const from = rig.logSize();
  const reset = await rig.admin('reset', { deviceId: rig.deviceId });
  assert.deepEqual(reset.body, { ok: true, online: true });
  await rig.waitLog('后台重置本机，清理本地身份并断开信令', { from });
  await rig.waitLog(/\[I\]\[host\] 重置：本地身份文件已删除 5 个（全新状态）/, { from });

  for (const f of IDENTITY) assert.equal(fs.existsSync(path.join(rig.logDir, f)), false, `${f} deleted`);
  for (const f of KEPT) assert.equal(fs.readFileSync(path.join(rig.configDir, f), 'utf8'), kept[f], `${f} unchanged`);
  assert.deepEqual(fs.readdirSync(rig.logDir).filter((f) => logFolderBefore.includes(f)).sort(), logFolderBefore,
    'nothing else in the log folder is deleted');
  assert.ok(fs.existsSync(folder), 'the shared folder itself is untouched');
});

// The host logs "已回执重置完成 (host:reset-ack)" but closes its socket right after the emit, and the close aborts
// the connection before the queued frame is written: the server never clears the pending reset.
test('the server learns of the reset: pending flag cleared, codes and shares forgotten, new pairing code', {
}, async () => {
  const host = await until('the reset acknowledged and the host offline', async () => {
    const h = (await rig.state()).hosts[0];
    return !h.resetPending && !h.online ? h : null;
  }, { timeoutMs: 5000 });
  assert.deepEqual([host.codes, host.shares], [[], []]);
  assert.notEqual(host.pairCode, rig.pairCode, 'the old pairing code no longer finds the host');
});
