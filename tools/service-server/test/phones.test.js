'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, uid } = require('../test-support/helpers');

describe('phones', () => {
  let srv;
  before(async () => { srv = await startServer(['--direct-rate', '0.4']); });
  after(() => srv.stop());

  test('join outcomes', async () => {
    const a = await srv.host();
    const gone = await srv.host();
    await gone.host.ask('host:offline');
    const cases = [
      { pairCode: a.pairCode, ok: true },
      { pairCode: ` ${a.pairCode.toLowerCase()} `, ok: true },
      { pairCode: 'ZZZZZZZZ', reason: 'PAIR_CODE_UNKNOWN' },
      { pairCode: gone.pairCode, reason: 'HOST_OFFLINE' },
      { pairCode: '', reason: 'BAD_PAYLOAD' },
    ];
    for (const c of cases) {
      const { result } = await srv.phone(c.pairCode);
      if (c.ok) {
        assert.deepEqual(Object.keys(result), ['ok', 'clientId'], c.pairCode);
        assert.equal(result.ok, true);
      } else {
        assert.equal(result.ok, false, c.pairCode);
        assert.equal(result.reason, c.reason, c.pairCode);
        assert.equal(typeof result.error, 'string');
      }
    }
  });

  test('the host learns who joined, with the join fields, directRate and no turn when TURN is off', async () => {
    const a = await srv.host();
    const { result } = await srv.phone(a.pairCode, { deviceId: 'phone-1', name: '小米', activationCode: 'abcd2345', shareToken: 'SHARE234' });
    const joined = await a.host.wait('host:client-joined');
    assert.deepEqual(joined, {
      clientInfo: { id: result.clientId, deviceId: 'phone-1', name: '小米', activationCode: 'ABCD2345', shareToken: 'SHARE234' },
      directRate: 0.4,
    });
    // Without a device id the phone is known by its client id, as the host assumes.
    const bare = await srv.phone(a.pairCode, { deviceId: undefined, name: undefined });
    assert.deepEqual((await a.host.wait('host:client-joined')).clientInfo, { id: bare.result.clientId, deviceId: bare.result.clientId });
    const phones = (await srv.state()).phones.filter((p) => p.hostDeviceId === a.reg.deviceId);
    assert.deepEqual(phones.map((p) => p.clientId).sort(), [result.clientId, bare.result.clientId].sort());
  });

  test('signals are relayed both ways, and only between a host and its own phones', async () => {
    const a = await srv.host();
    const b = await srv.host();
    const p = await srv.phone(a.pairCode);
    const offer = { type: 'offer', sdp: 'v=0\r\n' };
    const candidate = { type: 'candidate', candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 } };

    a.host.emit('signal:host→client', { signal: offer, to: p.result.clientId });
    assert.deepEqual(await p.phone.wait('signal:server→client'), { signal: offer });
    p.phone.emit('signal:client→server', { signal: candidate });
    assert.deepEqual(await a.host.wait('signal:server→host'), { signal: candidate, from: p.result.clientId });

    // Another host cannot reach a phone that is not its own, nor a phone that does not exist.
    await b.host.ask('signal:host→client', { signal: offer, to: p.result.clientId });
    await a.host.ask('signal:host→client', { signal: offer, to: 'no-such-client' });
    await srv.fence(p.phone, b.host, a.host);
    assert.deepEqual(p.phone.pending(), []);
    assert.deepEqual(b.host.pending().filter((n) => n !== 'host:client-joined'), []);

    const loner = await srv.connect();
    assert.equal((await loner.ask('signal:client→server', { signal: offer })).reason, 'NOT_JOINED');
    assert.equal((await loner.wait('client:error')).reason, 'NOT_JOINED');
  });

  test('a phone that leaves is reported; a kicked phone is told, dropped and reported', async () => {
    const a = await srv.host();
    const leaver = await srv.phone(a.pairCode, { deviceId: 'dev-leaver' });
    leaver.phone.close();
    assert.deepEqual(await a.host.wait('peer:disconnected'), { clientId: leaver.result.clientId, deviceId: 'dev-leaver' });

    for (const [permanent, told] of [[true, true], [undefined, false], ['yes', false]]) {
      const p = await srv.phone(a.pairCode, { deviceId: 'dev-kicked' });
      a.host.emit('admin:kick', { clientId: p.result.clientId, permanent });
      assert.deepEqual(await p.phone.wait('client:kicked'), { permanent: told });
      await p.phone.wait('disconnect');
      assert.deepEqual(await a.host.wait('peer:disconnected'), { clientId: p.result.clientId, deviceId: 'dev-kicked' });
    }
    // Kicking a phone that already left is no error.
    assert.deepEqual(await a.host.ask('admin:kick', { clientId: leaver.result.clientId }), { ok: true });
    await srv.fence(a.host);
    assert.deepEqual(a.host.pending().filter((n) => n !== 'host:client-joined'), []);
  });

  for (const how of ['host:offline', 'disconnect']) {
    test(`phones hear host:offline when their host goes (${how})`, async () => {
      const a = await srv.host();
      const p = await srv.phone(a.pairCode);
      if (how === 'host:offline') a.host.emit('host:offline');
      else a.host.close();
      await p.phone.wait('host:offline');
      const st = await srv.state();
      assert.equal(st.hosts.find((h) => h.deviceId === a.reg.deviceId).online, false);
      assert.equal(st.phones.some((x) => x.clientId === p.result.clientId), false);
      assert.equal((await srv.phone(a.pairCode)).result.reason, 'HOST_OFFLINE');
    });
  }

  test('host:code-used follows a join with a valid synchronised code, once', async () => {
    const now = Date.now();
    const codes = [
      { code: 'GOOD2345', type: 'admin', createdAt: now },
      { code: 'OLDD2345', type: 'admin', createdAt: now - 25 * 3600 * 1000 },
      { code: 'ANYT2345', type: 'admin' },
    ];
    const a = await srv.host({ activationCodes: codes });
    const cases = [
      { code: 'good2345', used: 'GOOD2345' },
      { code: 'GOOD2345', used: null }, // spent already
      { code: 'OLDD2345', used: null }, // a day old
      { code: 'NONE2345', used: null },
      { code: 'ANYT2345', used: 'ANYT2345' }, // no creation time: the host decides
    ];
    for (const c of cases) {
      await srv.phone(a.pairCode, { activationCode: c.code });
      await a.host.wait('host:client-joined');
      if (c.used) assert.deepEqual(await a.host.wait('host:code-used'), { code: c.used });
      await srv.fence(a.host);
      assert.deepEqual(a.host.pending(), [], c.code);
    }
    // A code synchronised later counts too.
    await a.host.ask('host:sync-codes', { codes: [{ code: 'NEWC2345', type: 'admin', createdAt: Date.now() }] });
    await srv.phone(a.pairCode, { activationCode: 'NEWC2345' });
    assert.deepEqual(await a.host.wait('host:code-used'), { code: 'NEWC2345' });
  });

  test('a phone joining again leaves its previous host first', async () => {
    const a = await srv.host();
    const b = await srv.host();
    const p = await srv.phone(a.pairCode, { deviceId: 'dev-mover' });
    p.phone.emit('client:join', { pairCode: b.pairCode, deviceId: 'dev-mover' });
    assert.equal((await p.phone.wait('client:join-result')).ok, true);
    assert.deepEqual(await a.host.wait('peer:disconnected'), { clientId: p.result.clientId, deviceId: 'dev-mover' });
    assert.equal((await b.host.wait('host:client-joined')).clientInfo.id, p.result.clientId);
  });
});

test('TURN credentials are handed out with joins and by /api/turn, HMAC-SHA1 over the username', async () => {
  const crypto = require('node:crypto');
  const srv = await startServer(['--turn-url', 'turn:127.0.0.1:3478?transport=udp', '--turn-secret', 's3cret',
    '--turn-ttl', '600', '--relay-rate', '123456', '--direct-rate', 'none']);
  try {
    const check = (t, name) => {
      const [expiry, who] = t.username.split(':');
      assert.equal(who, name);
      assert.ok(Math.abs(Number(expiry) - (Math.floor(Date.now() / 1000) + 600)) <= 5, t.username);
      assert.equal(t.credential, crypto.createHmac('sha1', 's3cret').update(t.username).digest('base64'));
      assert.deepEqual(t.urls, ['turn:127.0.0.1:3478?transport=udp']);
      assert.equal(t.relayRate, 123456);
    };
    const r = await srv.get('/api/turn');
    assert.equal(r.status, 200);
    assert.equal(r.json.ok, true);
    check(r.json, 'mirohost');

    const a = await srv.host();
    const p = await srv.phone(a.pairCode);
    const joined = await a.host.wait('host:client-joined');
    check(joined.turn, p.result.clientId);
    assert.equal('ok' in joined.turn, false);
    assert.equal('directRate' in joined, false, 'directRate none leaves it out');
    assert.deepEqual(p.result.turn, joined.turn);
  } finally {
    await srv.stop();
  }
});

describe('phones on a server that reports a code used before the join', () => {
  let srv;
  before(async () => { srv = await startServer(['--code-used-first']); });
  after(() => srv.stop());

  test('host:code-used arrives before host:client-joined', async () => {
    const a = await srv.host({ activationCodes: [{ code: 'FRST2345', type: 'admin', createdAt: Date.now() }] });
    await srv.phone(a.pairCode, { activationCode: 'FRST2345' });
    await srv.fence(a.host);
    // The backlog keeps the events in the order they came in.
    const names = a.host.pending();
    assert.ok(names.indexOf('host:code-used') >= 0 && names.indexOf('host:code-used') < names.indexOf('host:client-joined'), names.join(', '));
    assert.deepEqual(await a.host.wait('host:code-used'), { code: 'FRST2345' });
    await a.host.wait('host:client-joined');
    const again = await srv.phone(a.pairCode, { activationCode: 'FRST2345' });
    assert.equal(again.result.ok, true);
    await srv.fence(a.host);
    assert.deepEqual(a.host.pending().filter((n) => n === 'host:code-used'), []);
  });
});
