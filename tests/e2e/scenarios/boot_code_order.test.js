// The server may report the boot code used before the join that used it reaches the host: the
// phone that scanned it must still become the administrator, and the code serves no one after.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Rig, ask } = require('./helpers.js');

const rig = new Rig();
before(async () => {
  await rig.startServer(['--code-used-first']);
  await rig.startHost();
});
after(() => rig.stop());

test('a boot code reported used before its join still makes the administrator, once', async () => {
  const admin = await rig.phone({ deviceId: 'dev-first', name: 'First', activationCode: rig.bootCode });
  const r = await ask(admin, { type: 'user:list' }, 'user:list-result');
  assert.equal(r.isAdmin, true);
  await rig.waitLog('管理员码激活，自动授权: First (dev-first)');

  const late = await rig.phone({ deviceId: 'dev-late', name: 'Late', activationCode: rig.bootCode });
  const mine = await ask(late, { type: 'user:list' }, 'user:list-result');
  assert.equal(mine.isAdmin, false);
  assert.equal(mine.adminDeviceId, 'admin'); // a stand-in: the real id would let a join pass for the administrator
});
