'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, uid } = require('../test-support/helpers');

const PAIR_CODE = /^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}$/;

describe('host registration', () => {
  let srv;
  before(async () => { srv = await startServer(); });
  after(() => srv.stop());

  test('a registered host gets a unique pairing code and shows in /dev/state', async () => {
    const codes = [{ code: 'ABCD2345', type: 'admin', createdAt: Date.now() }];
    const a = await srv.host({ activationCodes: codes });
    const b = await srv.host();
    assert.deepEqual(a.registered, { pairCode: a.pairCode, reset: false });
    assert.match(a.pairCode, PAIR_CODE);
    assert.notEqual(a.pairCode, b.pairCode);

    const h = (await srv.state()).hosts.find((x) => x.deviceId === a.reg.deviceId);
    assert.equal(h.name, '电脑-桌面');
    assert.equal(h.version, '1.2');
    assert.equal(h.desktop, '/home/u/Desktop');
    assert.equal(h.pairCode, a.pairCode);
    assert.equal(h.online, true);
    assert.deepEqual(h.codes, codes);
    assert.deepEqual(h.shares, []);
    assert.equal(h.hostToken, undefined, 'the admin view does not reveal host tokens');
  });

  test('a host token that does not match the stored one is refused', async () => {
    const a = await srv.host();
    const { host: intruder } = await srv.host({ deviceId: uid('pc') }); // registered elsewhere, now tries a's id
    intruder.emit('host:register', { ...a.reg, hostToken: 'not-the-token' });
    const err = await intruder.wait('host:error');
    assert.equal(err.reason, 'HOST_TOKEN_MISMATCH');
    await srv.fence(a.host);
    assert.deepEqual(a.host.pending(), [], 'the real host keeps its connection');
    assert.equal((await srv.state()).hosts.find((x) => x.deviceId === a.reg.deviceId).online, true);
  });

  test('the same host registering on a new connection replaces the old one', async () => {
    const a = await srv.host();
    const again = await srv.connect();
    again.emit('host:register', a.reg);
    assert.equal((await again.wait('host:registered')).pairCode, a.pairCode);
    assert.ok((await a.host.wait('peer:kicked')).reason);
    await a.host.wait('disconnect');
    assert.equal((await srv.state()).hosts.find((x) => x.deviceId === a.reg.deviceId).online, true);
  });

  test('codes come from the registration and from host:sync-codes; upgrade results are kept', async () => {
    const a = await srv.host({ activationCodes: [{ code: 'AAAA2222', type: 'admin', createdAt: 1 }] });
    const codes = [{ code: 'BBBB3333', type: 'admin', createdAt: 2 }, { code: 'CCCC4444', type: 'admin', createdAt: 3 }];
    assert.deepEqual(await a.host.ask('host:sync-codes', { codes }), { ok: true });
    assert.deepEqual(await a.host.ask('upgrade:desktop-result', { ok: false, error: '校验失败' }), { ok: true });
    const h = (await srv.state()).hosts.find((x) => x.deviceId === a.reg.deviceId);
    assert.deepEqual(h.codes, codes);
    assert.equal(h.upgradeResult.ok, false);
    assert.equal(h.upgradeResult.error, '校验失败');
  });

  test('admin operations reach the host with their payloads', async () => {
    const a = await srv.host();
    const deviceId = a.reg.deviceId;
    const cases = [
      { path: '/dev/kick-host', body: { deviceId, reason: '违规使用' }, event: 'peer:kicked', payload: { reason: '违规使用' } },
      { path: '/dev/kick-host', body: { deviceId }, event: 'peer:kicked', payload: {} },
      { path: '/dev/upgrade-notify', body: { deviceId, latest: '1.3' }, event: 'upgrade:notify', payload: { latest: '1.3' } },
      { path: '/dev/upgrade-notify', body: {}, event: 'upgrade:notify', payload: { latest: '1.2' } },
      { path: '/dev/upgrade-confirm', body: { deviceId, latest: '1.4' }, event: 'upgrade:confirmed', payload: { latest: '1.4' } },
    ];
    for (const c of cases) {
      const r = await srv.post(c.path, c.body);
      assert.equal(r.status, 200, `${c.path}: ${r.text}`);
      assert.deepEqual(await a.host.wait(c.event), c.payload, c.path);
    }
    for (const p of ['/dev/reset', '/dev/pair-code', '/dev/kick-host', '/dev/upgrade-notify']) {
      assert.equal((await srv.post(p, { deviceId: 'nobody' })).status, 404, p);
    }
  });

  test('a new pairing code replaces the old one for joining phones', async () => {
    const a = await srv.host();
    const r = await srv.post('/dev/pair-code', { deviceId: a.reg.deviceId });
    assert.equal(r.status, 200);
    const { pairCode } = await a.host.wait('pair:code-changed');
    assert.equal(pairCode, r.json.pairCode);
    assert.notEqual(pairCode, a.pairCode);
    assert.equal((await srv.phone(a.pairCode)).result.reason, 'PAIR_CODE_UNKNOWN');
    assert.equal((await srv.phone(pairCode)).result.ok, true);
  });
});

test('pairing codes survive a restart', async () => {
  const first = await startServer();
  const a = await first.host();
  await first.stop('SIGTERM', { keepData: true });
  const second = await startServer([], { data: first.data });
  try {
    assert.equal((await second.state()).hosts[0].online, false);
    const again = await second.host(a.reg);
    assert.equal(again.pairCode, a.pairCode);
  } finally {
    await second.stop();
  }
});

test('reset: asked while online, flagged on the next registration, retired pairing code after the ack', async () => {
  const srv = await startServer();
  try {
    const a = await srv.host({ activationCodes: [{ code: 'DDDD5555', type: 'admin', createdAt: Date.now() }] });
    const r = await srv.post('/dev/reset', { deviceId: a.reg.deviceId });
    assert.deepEqual(r.json, { ok: true, online: true });
    await a.host.wait('host:reset-requested');

    // The host drops before it acknowledges: the next registration still carries the flag.
    a.host.close();
    const b = await srv.host(a.reg);
    assert.deepEqual(b.registered, { pairCode: a.pairCode, reset: true });
    b.host.emit('host:reset-ack');
    const { pairCode } = await b.host.wait('pair:code-changed');
    assert.notEqual(pairCode, a.pairCode);
    const h = (await srv.state()).hosts[0];
    assert.deepEqual([h.resetPending, h.codes, h.shares, h.pairCode], [false, [], [], pairCode]);

    const c = await srv.host(a.reg);
    assert.deepEqual(c.registered, { pairCode, reset: false });
    await c.host.ask('host:reset-ack'); // nothing pending: no new code
    await srv.fence(c.host);
    assert.deepEqual(c.host.pending(), []);
    assert.equal((await srv.phone(a.pairCode)).result.reason, 'PAIR_CODE_UNKNOWN');
  } finally {
    await srv.stop();
  }
});

test('maintenance is broadcast and refuses registrations and joins while on', async () => {
  const srv = await startServer();
  try {
    const a = await srv.host();
    const bystander = await srv.connect();
    const r = await srv.post('/dev/maintenance', { enabled: true, message: '系统升级中' });
    assert.equal(r.status, 200);
    for (const c of [a.host, bystander]) {
      assert.deepEqual(await c.wait('maintenance:notify'), { enabled: true, message: '系统升级中' });
    }

    const late = await srv.connect();
    late.emit('host:register', { deviceId: uid('pc'), hostToken: 't', version: '1.2' });
    assert.deepEqual(await late.wait('host:error'), { reason: 'MAINTENANCE', message: '系统升级中' });
    const { result } = await srv.phone(a.pairCode);
    assert.equal(result.ok, false);
    assert.equal(result.reason, 'MAINTENANCE');

    await srv.post('/dev/maintenance', { enabled: false, message: '' });
    assert.deepEqual(await late.wait('maintenance:notify'), { enabled: false, message: '' });
    late.emit('host:register', { deviceId: uid('pc'), hostToken: 't', version: '1.2' });
    assert.equal(typeof (await late.wait('host:registered')).pairCode, 'string');
  } finally {
    await srv.stop();
  }
});

test('a version block refuses older hosts, drops those online and forces their update', async () => {
  const srv = await startServer();
  try {
    const old = await srv.host({ version: '1.1' });
    const current = await srv.host({ version: '1.2' });
    const r = await srv.post('/dev/version-block', { minVersion: '1.2' });
    assert.deepEqual(r.json.dropped, [old.reg.deviceId]);
    const err = await old.host.wait('host:error');
    assert.equal(err.reason, 'VERSION_BLOCKED');
    assert.equal(err.minVersion, '1.2');
    await old.host.wait('disconnect');
    await srv.fence(current.host);
    assert.deepEqual(current.host.pending(), []);

    const cases = [
      { version: '1.1', refused: true },
      { version: undefined, refused: true },
      { version: 'abc', refused: true },
      { version: '1.2', refused: false },
      { version: '1.10', refused: false },
    ];
    for (const c of cases) {
      const h = await srv.connect();
      h.emit('host:register', { deviceId: uid('pc'), hostToken: 't', version: c.version });
      if (c.refused) assert.equal((await h.wait('host:error')).reason, 'VERSION_BLOCKED', String(c.version));
      else await h.wait('host:registered');
      h.close();
    }
    assert.equal((await srv.get('/update-check?platform=desktop&version=1.1')).json.force, true);
    assert.equal((await srv.get('/update-check?platform=desktop&version=1.2')).json.force, false);

    await srv.post('/dev/version-block', { minVersion: '2.0', reason: 'VERSION_NOT_SUPPORTED' });
    const h = await srv.connect();
    h.emit('host:register', { deviceId: uid('pc'), hostToken: 't', version: '1.2' });
    assert.deepEqual(await h.wait('host:error'), {
      reason: 'VERSION_NOT_SUPPORTED', minVersion: '2.0', message: '当前版本已不再支持，请升级到 v2.0 或更高版本',
    });

    await srv.post('/dev/version-block', {});
    assert.equal((await srv.host({ version: '1.1' })).registered.reset, false);
  } finally {
    await srv.stop();
  }
});
