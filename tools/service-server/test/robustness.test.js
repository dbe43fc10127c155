'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { startServer, tmpDir, withTimeout, STORE } = require('../test-support/helpers');
const { freePort } = require('../test-support/redis');
const { findBinary } = require('../lib/turn');
const { allocate } = require('../test-support/turn-probe');

const JUNK = [undefined, null, 42, 'text', true, [], [1, 2], Buffer.from('bytes')];
// Objects of the wrong shape, per event.
const MISSHAPEN = {
  'host:register': [{}, { deviceId: 5, hostToken: 't' }, { deviceId: 'd' }, { deviceId: 'd', hostToken: 't', version: 1.2 }],
  'host:sync-codes': [{}, { codes: 'ABCD2345' }],
  'admin:kick': [{}, { clientId: 5 }],
  'signal:host→client': [{ to: 'c' }, { signal: 'offer', to: 'c' }, { signal: {} }, { signal: {}, to: {} }],
  'upgrade:desktop-result': [],
};

describe('bad input', () => {
  let srv;
  before(async () => { srv = await startServer(); });
  after(() => srv.stop());

  test('every event refuses junk with an error and the server keeps serving', async () => {
    const a = await srv.host();
    const stranger = await srv.connect();
    for (const [event, misshapen] of Object.entries(MISSHAPEN)) {
      for (const junk of [...JUNK, ...misshapen]) {
        const what = `${event} ${JSON.stringify(junk)}`;
        const outcome = await a.host.ask(event, junk);
        assert.equal(outcome.ok, false, what);
        assert.equal(outcome.reason, 'BAD_PAYLOAD', what);
        const err = await a.host.wait('host:error');
        assert.deepEqual([err.reason, err.event], ['BAD_PAYLOAD', event], what);
      }
    }
    for (const junk of [...JUNK, { pairCode: 7 }, { pairCode: a.pairCode, deviceId: {} }, { pairCode: 'x'.repeat(100_000) }]) {
      assert.equal((await stranger.ask('client:join', junk)).reason, 'BAD_PAYLOAD', JSON.stringify(junk));
      assert.equal((await stranger.wait('client:join-result')).ok, false);
    }
    const p = await srv.phone(a.pairCode);
    for (const junk of [...JUNK, {}, { signal: 'offer' }]) {
      assert.equal((await p.phone.ask('signal:client→server', junk)).reason, 'BAD_PAYLOAD', JSON.stringify(junk));
      await p.phone.wait('client:error');
    }
    // Host events from a socket that never registered.
    for (const event of ['host:sync-codes', 'admin:kick', 'signal:host→client', 'upgrade:desktop-result', 'host:reset-ack']) {
      assert.equal((await stranger.ask(event, { codes: [], clientId: 'x', to: 'x', signal: {} })).reason, 'NOT_REGISTERED', event);
    }
    // Over-long fields and too many codes.
    const cases = [
      { deviceId: 'x'.repeat(201), hostToken: 't' },
      { deviceId: 'd', hostToken: 't', deviceName: 'n'.repeat(101) },
      { deviceId: 'd', hostToken: 't', activationCodes: 'ABCD' },
      { deviceId: 'd', hostToken: 't', activationCodes: Array.from({ length: 1001 }, () => ({ code: 'A' })) },
    ];
    for (const c of cases) assert.equal((await stranger.ask('host:register', c)).reason, 'BAD_PAYLOAD');

    // A message over the transport's 1 MB limit only costs the sender its connection.
    const big = await srv.connect();
    big.emit('host:register', { deviceId: 'd', hostToken: 't', deviceName: 'x'.repeat(1_100_000) });
    await big.wait('disconnect');

    assert.ok(srv.alive());
    const h = (await srv.state()).hosts.find((x) => x.deviceId === a.reg.deviceId);
    assert.equal(h.online, true);
    assert.deepEqual(h.codes, []);
    assert.equal((await srv.phone(a.pairCode)).result.ok, true);
  });

  test('bad HTTP requests are refused with a status, not a crash', async () => {
    const cases = [
      ['POST', '/dev/maintenance', { enabled: 'yes' }, 400],
      ['POST', '/dev/maintenance', '{not json', 400],
      ['POST', '/dev/maintenance', '"just a string"', 400],
      ['POST', '/dev/version-block', { minVersion: 'one' }, 400],
      ['POST', '/dev/version-block', { minVersion: '1.2', reason: 'BECAUSE' }, 400],
      ['POST', '/dev/reset', {}, 400],
      ['POST', '/dev/reset', { deviceId: ['a'] }, 400],
      ['POST', '/dev/pair-code', { deviceId: 5 }, 400],
      ['POST', '/dev/kick-host', { deviceId: 'nobody' }, 404],
      ['POST', '/dev/state', {}, 405],
      ['DELETE', '/api/turn', undefined, 405],
      ['GET', '/no/such/path', undefined, 404],
      ['POST', '/dev/reset', 'x'.repeat(1024 * 1024 + 1), 413],
    ];
    for (const [method, p, body, status] of cases) {
      const r = await srv.request(method, p, { body });
      assert.equal(r.status, status, `${method} ${p} ${String(JSON.stringify(body)).slice(0, 60)}`);
      assert.equal(r.json.ok, false);
    }
    // Raw garbage on the socket, a request target that is not a path, and a body that stops half-way.
    const port = Number(new URL(srv.url).port);
    for (const raw of ['GARBAGE\r\n\r\n', 'GET http://[bad/ HTTP/1.1\r\nHost: x\r\n\r\n',
      'POST /api/shares/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"dev']) {
      await withTimeout(new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1', () => { s.write(raw); setImmediate(() => s.end()); });
        s.on('error', resolve).on('close', resolve).resume();
      }), 3000, 'raw request');
    }
    assert.ok(srv.alive());
    assert.equal((await srv.get('/dev/state')).status, 200);
  });
});

test('an unreadable state file is set aside and the server starts empty', { skip: STORE !== 'file' && 'the state file is the file store\'s' }, async () => {
  const data = tmpDir();
  fs.writeFileSync(path.join(data, 'state.json'), '{"hosts": [');
  const srv = await startServer([], { data });
  try {
    assert.deepEqual((await srv.state()).hosts, []);
    assert.ok(fs.readdirSync(data).some((f) => f.startsWith('state.json.unreadable-')));
  } finally {
    await srv.stop();
  }
});

test('coturn is started on loopback, accepts our credentials and is stopped with the server', { skip: !findBinary('turnserver') && 'coturn not installed' }, async () => {
  const alive = (pid) => {
    try { process.kill(pid, 0); return true; } catch { return false; }
  };
  const until = async (cond, what) => {
    for (let i = 0; i < 100 && !cond(); i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(cond(), what);
  };
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    const srv = await startServer(['--turn-secret', 'shh'], { noTurn: false });
    const { turn } = await srv.state();
    assert.equal(turn.available, true, signal);
    const pidfile = path.join(srv.data, 'turnserver.pid');
    await until(() => fs.existsSync(pidfile) && fs.readFileSync(pidfile, 'utf8').trim(), 'coturn wrote its pid file');
    const pid = Number(fs.readFileSync(pidfile, 'utf8'));
    assert.ok(alive(pid));
    const conf = fs.readFileSync(path.join(srv.data, 'turnserver.conf'), 'utf8');
    for (const line of ['listening-ip=127.0.0.1', 'relay-ip=127.0.0.1', 'use-auth-secret', 'static-auth-secret=shh', 'no-cli',
      `listening-port=${turn.coturn.port}`]) {
      assert.ok(conf.split('\n').includes(line), line);
    }
    assert.equal(fs.statSync(path.join(srv.data, 'turnserver.conf')).mode & 0o077, 0, 'the secret is not world-readable');
    // coturn itself accepts what /api/turn hands out, and nothing else.
    const creds = (await srv.get('/api/turn')).json;
    assert.equal(await allocate(turn.coturn.port, creds.username, creds.credential), 0);
    assert.equal(await allocate(turn.coturn.port, creds.username, 'guessed'), 401);
    // Even when the server is killed outright, coturn must not outlive it.
    await srv.stop(signal);
    await until(() => !alive(pid), `coturn gone after ${signal}`);
  }
});

test('a Redis that cannot be reached stops the start with one line, its password left out', async () => {
  const port = await freePort();
  const data = tmpDir();
  try {
    await assert.rejects(startServer(['--redis', `redis://:hunter2-secret@127.0.0.1:${port}`], { data }), (err) => {
      assert.match(err.message, /server exited \(1\)/);
      assert.ok(err.message.includes(`service server could not start: cannot reach Redis at redis://:***@127.0.0.1:${port}`), err.message);
      assert.ok(!err.message.includes('hunter2-secret'), err.message);
      return true;
    });
  } finally {
    fs.rmSync(data, { recursive: true, force: true });
  }
});
