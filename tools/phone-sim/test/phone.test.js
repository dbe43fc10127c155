'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { join } = require('../phone');
const { FakeHost, pattern } = require('../test-support/fake-host');
const { assertLoopbackOnly, startServer, once, WAIT_MS } = require('../test-support/helpers');

const ufragOf = (sdp) => /^a=ice-ufrag:(\S+)/m.exec(sdp)[1];
const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

describe('phone simulator against a fake host', () => {
  let srv;
  let host;
  const phones = [];
  const joinPhone = async (opts = {}) => {
    const phone = await join({ server: srv.url, pairCode: host.pairCode, timeoutMs: WAIT_MS, ...opts });
    phones.push(phone);
    return phone;
  };

  before(async () => {
    assertLoopbackOnly();
    srv = await startServer();
    host = await FakeHost.start(srv.url);
  });
  after(async () => {
    for (const p of phones) await p.close();
    if (host) host.close();
    if (srv) await srv.stop();
  });

  test('joins with its fields, opens "p2p" and pairs replies with requests', async () => {
    const phone = await joinPhone({ deviceId: 'phone-a', name: '小米', activationCode: 'abcd2345', shareToken: 'SHARE234' });
    assert.equal(phone.open, true);
    const joined = await host.inbox.wait('joined', { where: (p) => p.clientId === phone.clientId });
    assert.deepEqual(joined.info, { id: phone.clientId, deviceId: 'phone-a', name: '小米', activationCode: 'ABCD2345', shareToken: 'SHARE234' });

    const [a, b] = await Promise.all([
      phone.request({ type: 'file:list', path: '/a', requestId: 'a' }, 'echo', { match: true }),
      phone.request({ type: 'file:list', path: '/b', requestId: 'b' }, 'echo', { match: true }),
    ]);
    assert.deepEqual(a.got, { type: 'file:list', path: '/a', requestId: 'a' });
    assert.deepEqual(b.got, { type: 'file:list', path: '/b', requestId: 'b' });
    await assert.rejects(phone.request({ type: 'user:list' }, 'user:list-result', { timeoutMs: 200 }),
      { code: 'TIMEOUT', message: 'no "user:list-result" reply to "user:list" within 200 ms' });

    // The iterator yields what arrives after it was made, in order, and ends when the phone closes.
    const it = phone.messages();
    phone.send({ type: 'one' });
    phone.send({ type: 'two' });
    assert.equal((await it.next()).value.got.type, 'one');
    assert.equal((await it.next()).value.got.type, 'two');
    await phone.close();
    assert.deepEqual(await it.next(), { value: undefined, done: true });
    assert.throws(() => phone.send({ type: 'late' }), { code: 'CLOSED' });
    await host.inbox.wait('peer-disconnected', { where: (p) => p.clientId === phone.clientId });
  });

  test('holds candidates that arrive before the offer and adds them once it is set', async () => {
    host.candidatesFirst = true;
    try {
      const phone = await joinPhone({ deviceId: 'phone-early' });
      const s = host.sessions.get(phone.clientId);
      assert.ok(s.candidatesSent > 0);
      assert.equal(phone.remoteCandidatesAdded, s.candidatesSent);
      assert.equal((await phone.request({ type: 'ping' }, 'echo')).got.type, 'ping');
    } finally {
      host.candidatesFirst = false;
    }
  });

  test('binary both ways, with recv-stats while binary arrives and silence after', async () => {
    const phone = await joinPhone({ deviceId: 'phone-bin', statsIntervalMs: 100 });
    const it = phone.messages();
    const sizes = [262144, 1, 65536, 262144];
    for (const n of sizes) host.sendBinary(phone.clientId, pattern(n));
    const total = sizes.reduce((a, b) => a + b, 0);
    for (const n of sizes) assert.deepEqual((await it.next()).value, { binary: pattern(n) });
    await it.return();

    const stats = await host.inbox.wait('message', { where: (p) => p.clientId === phone.clientId && p.msg.type === 'recv-stats' && p.msg.written === total });
    assert.deepEqual(stats.msg, { type: 'recv-stats', written: total, buffered: 0 });
    // More data later: `written` keeps counting from where it was.
    host.sendBinary(phone.clientId, pattern(1000));
    await host.inbox.wait('message', { where: (p) => p.clientId === phone.clientId && p.msg.type === 'recv-stats' && p.msg.written === total + 1000 });
    // Once nothing new arrives the reports stop; five periods without one show it.
    const before = host.inbox.taken('message', (p) => p.clientId === phone.clientId && p.msg.type === 'recv-stats').length;
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(host.inbox.taken('message', (p) => p.clientId === phone.clientId && p.msg.type === 'recv-stats').length, before);

    const upload = crypto.randomBytes(3 * 262144 + 17);
    for (let off = 0; off < upload.length; off += 262144) {
      await phone.drain(1 << 20);
      phone.sendBinary(upload.subarray(off, off + 262144));
    }
    const parts = [];
    while (parts.reduce((a, b) => a + b.length, 0) < upload.length) {
      parts.push((await host.inbox.wait('binary', { where: (p) => p.clientId === phone.clientId })).data);
    }
    assert.equal(sha(Buffer.concat(parts)), sha(upload));
  });

  test('answers renegotiations and ICE restarts on the same channel', async () => {
    const phone = await joinPhone({ deviceId: 'phone-restart' });
    const id = phone.clientId;
    const firstUfrag = ufragOf((await host.inbox.wait('answer', { where: (p) => p.clientId === id })).sdp);
    const channel = phone.dc;
    let closes = 0;
    phone.on('channel-close', () => { closes += 1; });

    await host.restartIce(id);
    const restartUfrag = ufragOf((await host.inbox.wait('answer', { where: (p) => p.clientId === id })).sdp);
    assert.notEqual(restartUfrag, firstUfrag);
    // The phone trickles candidates of the new generation.
    await host.inbox.wait('candidate', { where: (p) => p.clientId === id && p.candidate.candidate.includes(`ufrag ${restartUfrag}`) });

    // A plain renegotiation keeps the ICE credentials.
    await host._sendOffer(host.sessions.get(id), {});
    assert.equal(ufragOf((await host.inbox.wait('answer', { where: (p) => p.clientId === id })).sdp), restartUfrag);
    assert.equal(host.sessions.get(id).pc.signalingState, 'stable');

    assert.equal((await phone.request({ type: 'after-restart' }, 'echo')).got.type, 'after-restart');
    assert.equal(phone.dc, channel);
    assert.equal(closes, 0);
    assert.equal(host.inbox.taken('channel-close', (p) => p.clientId === id).length, 0);
  });

  test('follows the host onto a rebuilt connection', async () => {
    const phone = await joinPhone({ deviceId: 'phone-rebuild' });
    const id = phone.clientId;
    const old = phone.pc;
    const reopened = once(phone, 'channel-open');
    await host.offer(id);
    await reopened;
    assert.notEqual(phone.pc, old);
    assert.equal(old.connectionState, 'closed');
    assert.equal((await phone.request({ type: 'on-new-channel' }, 'echo')).got.type, 'on-new-channel');
  });

  test('the host going offline closes the phone', async () => {
    const other = await FakeHost.start(srv.url);
    try {
      const phone = await join({ server: srv.url, pairCode: other.pairCode, deviceId: 'phone-orphan', timeoutMs: WAIT_MS });
      const closed = once(phone, 'close');
      other.socket.emit('host:offline');
      assert.equal((await closed).code, 'HOST_OFFLINE');
      assert.equal(phone.open, false);
    } finally {
      other.close();
    }
  });

  test('an unreachable server fails the join without waiting for the timeout', async () => {
    // The port of a server that has stopped: nothing listens there any more.
    const gone = await startServer();
    await gone.stop();
    await assert.rejects(join({ server: gone.url, pairCode: host.pairCode, timeoutMs: WAIT_MS }), { code: 'CONNECT_FAILED' });
  });

  test('a wrong pairing code is refused at once', async () => {
    await assert.rejects(join({ server: srv.url, pairCode: 'ZZZZZZZZ', deviceId: 'lost', timeoutMs: WAIT_MS }),
      (e) => e.code === 'JOIN_REFUSED' && e.reason === 'PAIR_CODE_UNKNOWN' && /PAIR_CODE_UNKNOWN/.test(e.message));
  });

  test('a phone that ignores offers times out, leaves the server and never answered', async () => {
    let err;
    await assert.rejects(join({ server: srv.url, pairCode: host.pairCode, deviceId: 'mute', ignoreOffers: true, timeoutMs: 1500 }), (e) => { err = e; return true; });
    assert.equal(err.code, 'JOIN_TIMEOUT');
    assert.match(err.message, /1500 ms while negotiating the connection \(offer received\)/);
    await host.inbox.wait('peer-disconnected', { where: (p) => p.clientId === err.clientId });
    assert.equal(host.inbox.taken('answer', (p) => p.clientId === err.clientId).length, 0);
  });

  test('relay-only without TURN on the server fails clearly', async () => {
    await assert.rejects(join({ server: srv.url, pairCode: host.pairCode, deviceId: 'relay', relayOnly: true, timeoutMs: WAIT_MS }),
      (e) => e.code === 'NO_TURN' && /\/api\/turn answered 503/.test(e.message));
  });

  test('a kick closes the phone and fails what waits on it', async () => {
    const phone = await joinPhone({ deviceId: 'phone-kicked' });
    const kicked = once(phone, 'kicked');
    const closed = once(phone, 'close');
    const pending = phone.waitFor('never', { timeoutMs: WAIT_MS });
    host.kick(phone.clientId, true);
    assert.deepEqual(await kicked, { permanent: true });
    assert.equal((await closed).code, 'KICKED');
    await assert.rejects(pending, { code: 'KICKED' });
    assert.throws(() => phone.send({ type: 'x' }), { code: 'CLOSED' });
    assert.equal(phone.pc, null);
  });

  test('stopAnswering leaves re-offers unanswered but the channel working', async () => {
    const phone = await joinPhone({ deviceId: 'phone-deaf' });
    const id = phone.clientId;
    await host.inbox.wait('answer', { where: (p) => p.clientId === id });
    phone.stopAnswering();
    await host.restartIce(id);
    await once(phone, 'offer');
    await assert.rejects(host.inbox.wait('answer', { where: (p) => p.clientId === id, timeout: 1000 }));
    assert.equal(host.sessions.get(id).pc.signalingState, 'have-local-offer');
    assert.equal((await phone.request({ type: 'still-here' }, 'echo')).got.type, 'still-here');
  });

  test('closeAbruptly drops the connection but stays joined; close() then leaves', async () => {
    const phone = await joinPhone({ deviceId: 'phone-abrupt' });
    const id = phone.clientId;
    phone.closeAbruptly();
    await host.inbox.wait('channel-close', { where: (p) => p.clientId === id });
    assert.ok((await srv.state()).phones.some((p) => p.clientId === id));
    assert.equal(host.inbox.taken('peer-disconnected', (p) => p.clientId === id).length, 0);
    await phone.close();
    await host.inbox.wait('peer-disconnected', { where: (p) => p.clientId === id });
  });
});
