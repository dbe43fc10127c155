// Maintenance switched on through the service server's admin API puts the host into maintenance at once; switched
// off, the host leaves it only through its own 30-second retry. This costs about 31 s of real time.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Rig, ask, until } = require('./helpers.js');

const rig = new Rig();
before(async () => {
  await rig.startServer();
  await rig.startHost();
});
after(() => rig.stop());

// Log lines start with "YYYY-MM-DD HH:MM:SS.mmm"; the retry period is checked on the host's own clock.
function stampOf(line) {
  const m = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}\.\d{3})/.exec(line);
  assert.ok(m, `no time stamp on ${line}`);
  return Date.parse(`${m[1]}T${m[2]}`);
}

test('maintenance on enters maintenance; off ends it at the next 30-second retry', { timeout: 90000 }, async () => {
  const admin = await rig.phone({ deviceId: 'dev-admin', name: 'Admin', activationCode: rig.bootCode });
  assert.equal((await ask(admin, { type: 'user:list' }, 'user:list-result')).isAdmin, true);
  const channelClosed = new Promise((resolve) => admin.once('channel-close', resolve));

  const from = rig.logSize();
  const on = await rig.admin('maintenance', { enabled: true, message: '系统升级中' });
  assert.equal(on.status, 200);
  const entered = await rig.waitLog(/^.*\[W\]\[host\] 进入维护态: 系统升级中$/m, { from });

  // Entering maintenance closes every phone's connection; the server keeps the host's socket.
  await Promise.race([channelClosed, new Promise((_, reject) => setTimeout(() => reject(new Error('phone channel still open')), 10000))]);

  // Switching maintenance off is only a notice: the host stays in maintenance until its retry registers.
  const off = await rig.admin('maintenance', { enabled: false, message: '' });
  assert.equal(off.status, 200);

  // The period itself is pinned on a fake clock (tests/host/lifecycle_test.cpp); here only that the first retry
  // does not come early. Its timer is precise and both stamps are the host's own, so a loaded machine can only
  // make the gap longer: there is no upper bound to miss, beyond waiting long enough for a late retry.
  const retry = await rig.waitLog(/^.*\[I\]\[host\] 维护模式自动重连尝试（每 30 秒）$/m, { from, timeoutMs: 60000 });
  const gap = stampOf(retry) - stampOf(entered);
  assert.ok(gap >= 29000, `first retry ${gap} ms after entering maintenance`);
  const ended = await rig.waitLog(/^.*\[I\]\[host\] 维护结束，重连成功，退出维护态$/m, { from, timeoutMs: 10000 });
  const text = rig.logSince(from);
  assert.ok(text.indexOf(ended) > text.indexOf(retry), 'maintenance must not end before the retry');
  assert.equal(text.split('\n').filter((l) => l.includes('进入维护态')).length, 1, 'entered once');

  // Registered again under the same pairing code, and the administrator comes back without a code.
  await until('the host online again', async () => (await rig.state()).hosts[0].online);
  assert.equal((await rig.state()).hosts[0].pairCode, rig.pairCode);
  const back = await rig.phone({ deviceId: 'dev-admin', name: 'Admin' });
  assert.equal((await ask(back, { type: 'user:list' }, 'user:list-result')).isAdmin, true);
});
