'use strict';
// Two server processes sharing one Redis, as a provider runs them on two machines: a host on one and its phones
// on the other see one service. Needs redis-server.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, tmpDir, uid, WAIT_MS } = require('../test-support/helpers');
const { startRedis, redisMissing } = require('../test-support/redis');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('two processes on one Redis', { skip: redisMissing() || false }, () => {
  let redis;
  let a;
  let b;
  before(async () => {
    redis = await startRedis();
    [a, b] = await Promise.all([startServer(['--redis', redis.url()], { data: tmpDir() }), startServer(['--redis', redis.url()], { data: tmpDir() })]);
  });
  after(async () => {
    for (const s of [a, b]) if (s) await s.stop();
    if (redis) await redis.stop();
  });

  // Everything either process emitted before now has reached these clients (broadcasts from both come after it).
  async function fence(...clients) {
    await a.fence(...clients);
    await b.fence(...clients);
  }

  test('a host on one process is found by phones on the other; signalling and leaving cross over both ways', async () => {
    const h = await a.host();
    assert.equal((await b.state()).hosts.find((x) => x.deviceId === h.reg.deviceId).online, true);
    const { phone, result } = await b.phone(h.pairCode, { deviceId: 'phone-b', name: '手机B' });
    assert.equal(result.ok, true, JSON.stringify(result));
    const joined = await h.host.wait('host:client-joined');
    assert.deepEqual(joined.clientInfo, { id: result.clientId, deviceId: 'phone-b', name: '手机B' });

    // [sender, event, payload, receiver, event, expected payload]
    const offer = { type: 'offer', sdp: 'v=0 offer' };
    const answer = { type: 'answer', sdp: 'v=0 answer' };
    const candidate = { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host', sdpMid: '0' };
    const steps = [
      [phone, 'signal:client→server', { signal: offer }, h.host, 'signal:server→host', { signal: offer, from: result.clientId }],
      [h.host, 'signal:host→client', { to: result.clientId, signal: answer }, phone, 'signal:server→client', { signal: answer }],
      [phone, 'signal:client→server', { signal: candidate }, h.host, 'signal:server→host', { signal: candidate, from: result.clientId }],
      [h.host, 'signal:host→client', { to: result.clientId, signal: candidate }, phone, 'signal:server→client', { signal: candidate }],
    ];
    for (const [from, event, payload, to, expectEvent, expectPayload] of steps) {
      assert.deepEqual(await from.ask(event, payload), { ok: true });
      assert.deepEqual(await to.wait(expectEvent), expectPayload, event);
    }
    // A host cannot reach a phone of another host, wherever it is.
    const other = await a.host();
    const stranger = (await a.phone(other.pairCode)).result;
    h.host.emit('signal:host→client', { to: stranger.clientId, signal: answer });

    phone.close();
    assert.deepEqual(await h.host.wait('peer:disconnected'), { clientId: result.clientId, deviceId: 'phone-b' });
    await fence(h.host);
    assert.deepEqual(h.host.pending().filter((e) => e !== 'maintenance:notify'), []);
  });

  test('an activation code is spent once across processes, also when two phones race with it', async () => {
    const codes = ['ONCE0001', 'RACE0002'].map((code) => ({ code, type: 'user', createdAt: Date.now() }));
    const h = await a.host({ activationCodes: codes });
    // One after the other: the first join spends it (the host is told), the second on the other process does not.
    const first = await b.phone(h.pairCode, { activationCode: 'once0001' });
    assert.equal(first.result.ok, true);
    assert.deepEqual(await h.host.wait('host:code-used'), { code: 'ONCE0001' });
    const second = await a.phone(h.pairCode, { activationCode: 'ONCE0001' });
    assert.equal(second.result.ok, true, 'the host, not the server, turns the phone away');
    assert.equal((await h.host.wait('host:client-joined', { where: (p) => p.clientInfo.id === second.result.clientId })).clientInfo.activationCode, 'ONCE0001');

    // At once on both processes: exactly one of them reports the code used.
    const racers = await Promise.all([a, b, a, b].map((s) => s.phone(h.pairCode, { activationCode: 'RACE0002' })));
    assert.ok(racers.every((r) => r.result.ok));
    assert.deepEqual(await h.host.wait('host:code-used'), { code: 'RACE0002' });
    await fence(h.host);
    assert.equal(h.host.pending().filter((e) => e === 'host:code-used').length, 0);
    for (const s of [a, b]) {
      const rec = (await s.state()).hosts.find((x) => x.deviceId === h.reg.deviceId);
      assert.deepEqual(rec.codes.map((e) => [e.code, Number.isFinite(e.usedAt)]), [['ONCE0001', true], ['RACE0002', true]]);
    }
  });

  test('a host registering on the other process replaces its old connection; its phones stay with it', async () => {
    const h = await a.host();
    const { phone, result } = await b.phone(h.pairCode);
    await h.host.wait('host:client-joined');
    const moved = await b.host(h.reg);
    assert.equal(moved.pairCode, h.pairCode);
    assert.ok(await h.host.wait('peer:kicked'));
    await h.host.wait('disconnect');
    phone.emit('signal:client→server', { signal: { type: 'offer', sdp: 'x' } });
    assert.deepEqual(await moved.host.wait('signal:server→host'), { signal: { type: 'offer', sdp: 'x' }, from: result.clientId });
    await fence(phone);
    assert.ok(!phone.pending().includes('host:offline'), 'the old connection leaving does not take the host offline');
    assert.equal((await a.state()).hosts.find((x) => x.deviceId === h.reg.deviceId).online, true);
  });

  test('the host going offline, a kick and admin requests reach clients on the other process', async () => {
    const h = await a.host();
    const p1 = await b.phone(h.pairCode);
    const p2 = await b.phone(h.pairCode);
    h.host.emit('admin:kick', { clientId: p1.result.clientId, permanent: true });
    assert.deepEqual(await p1.phone.wait('client:kicked'), { permanent: true });

    // Admin requests made on B for a host on A.
    const changed = await b.post('/dev/pair-code', { deviceId: h.reg.deviceId });
    assert.deepEqual(await h.host.wait('pair:code-changed'), { pairCode: changed.json.pairCode });
    assert.deepEqual((await b.post('/dev/reset', { deviceId: h.reg.deviceId })).json, { ok: true, online: true });
    await h.host.wait('host:reset-requested');
    assert.equal((await b.post('/dev/upgrade-notify', { deviceId: h.reg.deviceId, latest: '1.3' })).json.notified, 1);
    assert.deepEqual(await h.host.wait('upgrade:notify'), { latest: '1.3' });
    assert.equal((await b.post('/dev/maintenance', { enabled: true, message: '维护' })).status, 200);
    assert.equal((await a.phone(changed.json.pairCode)).result.reason, 'MAINTENANCE', 'maintenance holds on every process');
    assert.equal((await a.post('/dev/maintenance', { enabled: false })).status, 200);

    h.host.close();
    await p2.phone.wait('host:offline');
    assert.deepEqual(await p2.phone.ask('signal:client→server', { signal: { type: 'offer', sdp: 'x' } }),
      { ok: false, reason: 'NOT_JOINED', error: '尚未加入电脑端' });
    assert.equal((await b.phone(changed.json.pairCode)).result.reason, 'HOST_OFFLINE');
    assert.equal((await b.state()).hosts.find((x) => x.deviceId === h.reg.deviceId).online, false);
  });

  test('Redis restarting loses nothing that was acknowledged; clients go on without reconnecting', async () => {
    const h = await a.host({ activationCodes: [{ code: 'AFTER001', type: 'user', createdAt: Date.now() }] });
    const { phone, result } = await b.phone(h.pairCode);
    await h.host.wait('host:client-joined');
    const shares = [{ token: 'share-kept', path: '/home/u/共享' }];
    const synced = await fetch(`${a.url}/api/shares/sync`, { method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ deviceId: h.reg.deviceId, hostToken: h.reg.hostToken, shares }) });
    assert.equal(synced.status, 200);

    await redis.restart();
    // The adapter's subscriptions come back by themselves: the first signals after the restart may still be
    // waiting for them, so the phone repeats its signal (a bounded number of times) until the host hears it.
    let heard = null;
    for (let i = 0; i < 40 && !heard; i++) {
      phone.emit('signal:client→server', { signal: { type: 'offer', sdp: `after ${i}` } });
      heard = await h.host.wait('signal:server→host', { timeout: 250 }).catch(() => null);
    }
    assert.ok(heard, 'signalling works again after Redis restarted');
    assert.equal(heard.from, result.clientId);
    assert.equal(phone.socket.connected && h.host.socket.connected, true);

    const rec = (await b.state()).hosts.find((x) => x.deviceId === h.reg.deviceId);
    assert.deepEqual(rec.shares, shares);
    assert.equal(rec.online, true);
    const late = await b.phone(h.pairCode, { activationCode: 'AFTER001' });
    assert.equal(late.result.ok, true);
    assert.deepEqual(await h.host.wait('host:code-used', { timeout: WAIT_MS }), { code: 'AFTER001' });
    await sleep(0);
  });
});

describe('join limits on two processes', { skip: redisMissing() || false }, () => {
  const LIMIT = 4;

  // [what, set-up on the two processes -> attempt(server, i) -> the join's outcome]. Each case has processes of its
  // own: a source blocked by one case would be refused everything in the next.
  const cases = [
    ['unknown pairing codes from one address', async () => async (srv, i) => (await srv.phone(`NOPE${String(i).padStart(4, '0')}`)).result.reason],
    ['guessed activation codes for one host', async (a) => {
      const h = await a.host({ activationCodes: [{ code: 'REAL0001', type: 'user', createdAt: Date.now() }] });
      return async (srv, i) => {
        const { result } = await srv.phone(h.pairCode, { activationCode: `GUESS${String(i).padStart(3, '0')}` });
        return result.ok ? 'LOOKED_AT' : result.reason;
      };
    }],
  ];

  for (const [what, setUp] of cases) {
    test(`${what}, spread over both, count together: the limit and at most one more, then both refuse`, async () => {
      const redis = await startRedis();
      const args = ['--redis', redis.url(), '--max-failed-joins', String(LIMIT), '--max-code-joins', String(LIMIT)];
      const servers = await Promise.all([startServer(args, { data: tmpDir() }), startServer(args, { data: tmpDir() })]);
      try {
        const attempt = await setUp(...servers);
        const seen = [];
        const bothRefuse = () => seen.length >= 2 && seen.slice(-2).every((r) => r === 'RATE_LIMITED');
        for (let i = 0; i < 4 * LIMIT && !bothRefuse(); i++) seen.push(await attempt(servers[i % 2], i));
        assert.ok(bothRefuse(), seen.join(' '));
        const looked = seen.filter((r) => r !== 'RATE_LIMITED');
        // Each process alone would have let LIMIT through, 2 × LIMIT together.
        assert.ok(looked.length >= LIMIT && looked.length <= LIMIT + 1, seen.join(' '));
      } finally {
        for (const srv of servers) await srv.stop();
        await redis.stop();
      }
    });
  }
});
