'use strict';
// The installed service: `corvina-service` with its configuration file. A bad file is refused with one line and
// exit code 2 by both check-config and run; a good one reaches the server (TURN, rates, update channel, limits,
// proxies, origins); TLS is served directly and its certificate reloaded on SIGHUP; the admin command talks to the
// admin API with the file's token.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { startServer, startService, tmpDir, withTimeout, SERVICE } = require('../test-support/helpers');
const { startRedis, redisMissing } = require('../test-support/redis');

// Runs the command to its end (at most 10 s): {code, stdout, stderr}.
function cli(args, { timeout = 10000 } = {}) {
  return withTimeout(new Promise((resolve, reject) => {
    const p = spawn(process.execPath, [SERVICE, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    p.stdout.on('data', (d) => { stdout += d; });
    p.stderr.on('data', (d) => { stderr += d; });
    p.once('error', reject);
    p.once('exit', (code) => resolve({ code, stdout, stderr }));
  }), timeout, `corvina-service ${args.join(' ')}`);
}

// A self-signed certificate for localhost and 127.0.0.1, made by openssl: {cert, key, fingerprint}.
function makeCert(dir, name) {
  const cert = path.join(dir, `${name}.crt`);
  const key = path.join(dir, `${name}.key`);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  return { cert, key, pem: fs.readFileSync(cert, 'utf8'), fingerprint: new crypto.X509Certificate(fs.readFileSync(cert)).fingerprint256 };
}

const dir = tmpDir();
after(() => fs.rmSync(dir, { recursive: true, force: true }));
const good = makeCert(dir, 'good');
const write = (name, content) => {
  const file = path.join(dir, name);
  fs.writeFileSync(file, typeof content === 'string' ? content : JSON.stringify(content));
  return file;
};
const base = { publicUrl: 'https://files.example.org', stateDirectory: path.join(dir, 'state') };

describe('the configuration file', () => {
  const badChannel = path.join(dir, 'bad-channel');
  fs.mkdirSync(badChannel);
  fs.writeFileSync(path.join(badChannel, 'update.json'), JSON.stringify({ latest: 'soon' }));
  const cases = [
    ['an unknown key', { ...base, adminTocken: 'x' }, 'adminTocken is not a known setting'],
    ['an unknown key inside a group', { ...base, listen: { adress: '0.0.0.0' } }, 'listen.adress is not a known setting'],
    ['a port as text', { ...base, listen: { port: '3000' } }, 'listen.port must be a whole number'],
    ['a port out of range', { ...base, listen: { port: 70000 } }, 'listen.port must be between 0 and 65535'],
    ['a listen address that is a name', { ...base, listen: { address: 'localhost' } }, 'listen.address is not an IP address: localhost'],
    ['a proxy list as text', { ...base, trustedProxies: '127.0.0.1' }, 'trustedProxies must be a list'],
    ['a proxy that is no address', { ...base, trustedProxies: ['127.0.0.1', 'nginx'] }, 'trustedProxies[1] is not an IP address: nginx'],
    ['TURN without its secret', { ...base, turn: { urls: ['turn:turn.example.org:3478'] } }, 'turn.secret is missing'],
    ['TURN with an empty secret', { ...base, turn: { urls: ['turn:turn.example.org:3478'], secret: '' } }, 'turn.secret must not be empty'],
    ['TURN without URLs', { ...base, turn: { urls: [], secret: 'abc' } }, 'turn.urls needs at least 1 entry'],
    ['a TURN URL of another kind', { ...base, turn: { urls: ['https://turn.example.org'], secret: 'abc' } }, 'turn.urls[0] must be a turn: or turns: URL: https://turn.example.org'],
    ['no public URL', { stateDirectory: base.stateDirectory }, 'publicUrl is missing'],
    ['a public URL with a path', { ...base, publicUrl: 'https://example.org/files' }, 'publicUrl must be a bare origin like https://files.example.org'],
    ['a short admin token', { ...base, adminToken: 'secret' }, 'adminToken is too short: at least 16 characters, or "" for this machine only'],
    ['a negative rate', { ...base, relayRate: -1 }, 'relayRate must be a number of at least 0, or null'],
    ['a join limit as text', { ...base, joinLimits: { failedPerAddress: '20' } }, 'joinLimits.failedPerAddress must be a whole number'],
    ['a relative state folder', { ...base, stateDirectory: 'state' }, 'stateDirectory must be an absolute path'],
    ['redis as a host name only', { ...base, redis: '127.0.0.1:6379' }, 'redis is not a URL: 127.0.0.1:6379'],
    ['redis of another scheme', { ...base, redis: 'http://127.0.0.1:6379' }, 'redis must start with redis:// or rediss://'],
    ['redis as an empty text', { ...base, redis: '' }, 'redis must not be empty'],
    ['redis as a number', { ...base, redis: 6379 }, 'redis must be text'],
    ['redis with a key path', { ...base, redis: 'redis://127.0.0.1:6379/corvina' }, 'redis may end with a database number only'],
    ['a TLS key that is not there', { ...base, tls: { cert: good.cert, key: path.join(dir, 'none.key') } }, `tls.key: cannot read ${path.join(dir, 'none.key')} (ENOENT)`],
    ['a TLS key of another certificate', { ...base, tls: { cert: good.cert, key: good.cert } }, `tls: ${good.cert} and ${good.cert} are not a usable certificate and key`],
    ['a bad update answer in the channel', { ...base, updateChannel: badChannel }, `updateChannel: ${path.join(badChannel, 'update.json')}: latest must look like 1.2`],
    ['a list instead of an object', [], 'the file must hold a JSON object'],
    ['text that is not JSON', '{"publicUrl": "https://x.org",}', 'not valid JSON'],
  ];

  test('a file with a fault is refused with one line naming it, exit code 2, by check-config and by run alike', async () => {
    for (const [i, [what, content, message]] of cases.entries()) {
      const file = write(`bad-${i}.json`, content);
      for (const command of ['check-config', 'run']) {
        const r = await cli([command, '--config', file]);
        assert.equal(r.code, 2, `${what} (${command}): ${r.stderr}`);
        assert.equal(r.stdout, '', `${what} (${command})`);
        const lines = r.stderr.split('\n').filter(Boolean);
        assert.equal(lines.length, 1, `${what} (${command}): ${r.stderr}`);
        assert.ok(lines[0].startsWith(`config refused: ${file}: ${message}`), `${what} (${command}): ${lines[0]}`);
      }
    }
  });

  test('a missing file is refused the same way; a good one is described in one line', async () => {
    const missing = path.join(dir, 'nowhere.json');
    assert.deepEqual(await cli(['check-config', '--config', missing]), { code: 2, stdout: '', stderr: `config refused: ${missing}: cannot read it (ENOENT)\n` });
    const file = write('good.json', {
      ...base, listen: { address: '0.0.0.0', port: 443 }, adminToken: 'a-long-admin-token-0123456789',
      turn: { urls: ['turn:turn.example.org:3478?transport=udp', 'turns:turn.example.org:5349'], secret: 'turn-secret', ttl: 3600 },
      relayRate: null, directRate: 0.3, tls: { cert: good.cert, key: good.key }, trustedProxies: ['127.0.0.1', '::1'],
      joinLimits: { failedPerAddress: 10, codeJoinsPerHost: 5 }, redis: null, updateChannel: path.join(dir, 'no-channel-yet'),
    });
    const r = await cli(['check-config', '--config', file]);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, `config ok: ${file}: listen 0.0.0.0:443 (TLS), public https://files.example.org, TURN 2 URL(s), `
      + `admin API with token, proxies 127.0.0.1 ::1, state ${base.stateDirectory}\n`);
  });

  test('the command refuses what it does not know with exit code 2', async () => {
    for (const args of [['serve'], ['check-config', 'extra'], ['run', '--port', '3'], ['admin'], ['admin', 'explode'], ['admin', 'log'],
      ['admin', 'maintenance', 'maybe'], ['admin', 'get', '/api/turn'], ['admin', 'post', '/dev/reset', '{nope']]) {
      const r = await cli([...args, '--config', write('plain.json', base)]);
      assert.equal(r.code, 2, `${args.join(' ')}: ${r.stderr}`);
      assert.match(r.stderr, /^corvina-service: .+\nusage: /, args.join(' '));
    }
  });
});

describe('what the configuration sets', () => {
  let srv;
  let md5;
  before(async () => {
    const channel = path.join(dir, 'channel');
    fs.mkdirSync(path.join(channel, 'packages'), { recursive: true });
    const zip = Buffer.concat([Buffer.from([0x50, 0x4b, 0x03, 0x04]), crypto.randomBytes(100)]);
    fs.writeFileSync(path.join(channel, 'packages', 'corvina-host-1.3.zip'), zip);
    fs.writeFileSync(path.join(channel, 'update.json'), JSON.stringify({ latest: '1.3', url: '/packages/corvina-host-1.3.zip', notes: '修复' }));
    md5 = crypto.createHash('md5').update(zip).digest('hex');
    srv = await startService({
      turn: { urls: ['turn:127.0.0.1:3478?transport=udp'], secret: 'the-turn-secret', ttl: 600 },
      relayRate: 250000, directRate: 0.25, updateChannel: channel, publicUrl: 'https://files.example.org',
    });
  });
  after(() => srv.stop());

  test('TURN credentials, rates, the update channel; no stand-ins and no coturn of its own', async () => {
    const turn = (await srv.get('/api/turn')).json;
    assert.deepEqual(turn.urls, ['turn:127.0.0.1:3478?transport=udp']);
    assert.equal(turn.credential, crypto.createHmac('sha1', 'the-turn-secret').update(turn.username).digest('base64'));
    assert.equal(turn.relayRate, 250000);
    assert.equal(turn.ttl, 600);
    const { host, pairCode } = await srv.host();
    assert.equal((await srv.phone(pairCode)).result.ok, true);
    assert.equal((await host.wait('host:client-joined')).directRate, 0.25);
    assert.deepEqual((await srv.get('/update-check?platform=desktop&version=1.2')).json,
      { latest: '1.3', needUpdate: true, urgent: false, force: false, notes: '修复', url: '/packages/corvina-host-1.3.zip', md5 });
    assert.equal((await srv.get('/packages/corvina-host-1.3.zip')).status, 200);
    assert.equal((await srv.get('/douban/search?q=x')).status, 404);
    const page = (await srv.get('/')).text;
    assert.ok(page.includes('corvina-host-1.3.zip') && !page.includes('开发服务器'), page);
    assert.equal((await srv.state()).turn.coturn, null);
  });

  test('Socket.IO takes connections without an Origin or from the public URL, no other page', async () => {
    const dev = await startServer();
    try {
      const outcome = async (server, origin) => {
        const c = server.dial(origin ? { headers: { Origin: origin } } : {});
        const first = await Promise.race([c.wait('connect').then(() => 'connect'), c.wait('connect_error').then(() => 'refused')]);
        c.close();
        return first;
      };
      const cases = [
        [srv, undefined, 'connect'], [srv, 'https://files.example.org', 'connect'], [srv, 'http://files.example.org', 'refused'],
        [srv, 'https://evil.example', 'refused'], [srv, 'null', 'refused'],
        // The development server keeps taking any page.
        [dev, 'https://evil.example', 'connect'],
      ];
      for (const [server, origin, expected] of cases) assert.equal(await outcome(server, origin), expected, `${server === dev ? 'dev' : 'service'} ${origin}`);
      const poll = (origin) => srv.request('GET', '/socket.io/?EIO=4&transport=polling', { headers: { origin } });
      assert.equal((await poll('https://files.example.org')).headers.get('access-control-allow-origin'), 'https://files.example.org');
      assert.notEqual((await poll('https://evil.example')).status, 200);
    } finally {
      await dev.stop();
    }
  });
});

describe('trusted proxies', () => {
  // Two unknown pairing codes per address; the third join, with the right code, from a third forwarded address.
  const cases = [
    ['the configured proxy: each forwarded address has its own count', ['127.0.0.1'], 'OK'],
    ['another address is the proxy: the header is ignored, all count against this one', ['192.0.2.10'], 'RATE_LIMITED'],
    ['no proxy at all', [], 'RATE_LIMITED'],
  ];
  for (const [what, trustedProxies, expected] of cases) {
    test(what, async () => {
      const srv = await startService({ trustedProxies, joinLimits: { failedPerAddress: 2, codeJoinsPerHost: 30 } });
      try {
        const from = (ip) => ({ 'x-forwarded-for': ip });
        const { pairCode } = await srv.host();
        for (const ip of ['203.0.113.1', '203.0.113.2']) assert.equal((await srv.phone('WRONGCDE', {}, { headers: from(ip) })).result.reason, 'PAIR_CODE_UNKNOWN');
        const { result } = await srv.phone(pairCode, {}, { headers: from('203.0.113.3') });
        assert.equal(result.reason || 'OK', expected);
      } finally {
        await srv.stop();
      }
    });
  }
});

describe('several services on one Redis', { skip: redisMissing() || false }, () => {
  let redis;
  const services = [];
  before(async () => {
    redis = await startRedis();
    for (let i = 0; i < 2; i++) services.push(await startService({ redis: redis.url() }));
  });
  after(async () => {
    for (const s of services) await s.stop();
    if (redis) await redis.stop();
  });

  test('they share the state in Redis, none in their state folders; check-config names Redis without its password', async () => {
    const [a, b] = services;
    const h = await a.host();
    const { result } = await b.phone(h.pairCode);
    assert.equal(result.ok, true, JSON.stringify(result));
    assert.equal((await h.host.wait('host:client-joined')).clientInfo.id, result.clientId);
    for (const s of services) assert.ok(!fs.existsSync(path.join(s.data, 'state', 'state.json')), 'no state file');

    const file = write('redis.json', { ...base, redis: 'redis://:pass-word@10.0.0.1:6379/2' });
    const r = await cli(['check-config', '--config', file]);
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout, /, state in Redis redis:\/\/:\*\*\*@10\.0\.0\.1:6379\/2\n$/);
    assert.ok(!r.stdout.includes('pass-word'));
  });
});

describe('the admin command', () => {
  const token = 'a-long-admin-token-0123456789';
  let srv;
  before(async () => { srv = await startService({ adminToken: token }); });
  after(() => srv.stop());
  const admin = (configFile, ...args) => cli(['admin', '--config', configFile, '--url', srv.url, ...args]);

  test('with the configured token: hosts, maintenance, state, pairing codes; a wrong token is refused', async () => {
    const a = await srv.host({ deviceName: '书房电脑' });
    const hosts = await admin(srv.configFile, 'hosts');
    assert.equal(hosts.code, 0, hosts.stderr);
    assert.equal(hosts.stdout, `${a.pairCode}  online   1.2  ${a.reg.deviceId}  书房电脑\n`);
    assert.equal((await admin(srv.configFile, 'maintenance', 'on', '升级中')).code, 0);
    assert.deepEqual((await srv.state()).maintenance, { enabled: true, message: '升级中' });
    assert.equal((await admin(srv.configFile, 'maintenance', 'off')).code, 0);
    const state = await admin(srv.configFile, 'get', '/dev/state');
    assert.equal(JSON.parse(state.stdout).maintenance.enabled, false);
    const changed = JSON.parse((await admin(srv.configFile, 'pair-code', a.reg.deviceId)).stdout);
    assert.equal((await a.host.wait('pair:code-changed')).pairCode, changed.pairCode);
    assert.deepEqual(await admin(srv.configFile, 'post', '/dev/reset', '{"deviceId":"unknown-pc"}'),
      { code: 1, stdout: '', stderr: 'admin API refused POST /dev/reset: 404 unknown deviceId\n' });

    const other = write('other-token.json', { ...base, adminToken: 'another-token-that-is-long' });
    const wrong = await admin(other, 'state');
    assert.equal(wrong.code, 1);
    assert.equal(wrong.stderr, 'admin API refused GET /dev/state: 401 admin API needs its token\n');
  });

  test('without a token it reaches the service from this machine, never what a proxy forwards', async () => {
    const open = await startService({ trustedProxies: ['127.0.0.1'] });
    try {
      const state = await cli(['admin', '--config', open.configFile, '--url', open.url, 'state']);
      assert.equal(state.code, 0, state.stderr);
      assert.deepEqual(JSON.parse(state.stdout).hosts, []);
      for (const h of ['x-forwarded-for', 'x-forwarded-proto', 'x-forwarded-host', 'forwarded', 'x-real-ip']) {
        assert.equal((await open.request('GET', '/dev/state', { headers: { [h]: '198.51.100.7' } })).status, 403, h);
      }
    } finally {
      await open.stop();
    }
  });
});

describe('TLS', () => {
  test('served directly with the configured pair; SIGHUP takes a renewed one, a broken one keeps the old', async () => {
    const live = { cert: path.join(dir, 'live.crt'), key: path.join(dir, 'live.key') };
    const renewed = makeCert(dir, 'renewed');
    fs.copyFileSync(good.cert, live.cert);
    fs.copyFileSync(good.key, live.key);
    const srv = await startService({ tls: live, publicUrl: 'https://localhost' });
    try {
      assert.match(srv.url, /^https:\/\/127\.0\.0\.1:\d+$/);
      const port = Number(new URL(srv.url).port);
      // The certificate a new connection sees, checked against `ca`.
      const served = (ca) => withTimeout(new Promise((resolve, reject) => {
        const req = https.get({ host: '127.0.0.1', port, path: '/update-check?version=1.2', ca, servername: 'localhost', agent: false }, (res) => {
          const { fingerprint256 } = res.socket.getPeerCertificate();
          res.resume();
          res.on('end', () => resolve({ status: res.statusCode, fingerprint256 }));
        });
        req.on('error', reject);
      }), 5000, 'https request');
      assert.deepEqual(await served(good.pem), { status: 200, fingerprint256: good.fingerprint });
      // Hosts and phones over wss:
      const host = await srv.connect({ ca: good.pem });
      host.emit('host:register', { deviceId: 'pc-tls', hostToken: 'token-tls', version: '1.2' });
      assert.match((await host.wait('host:registered')).pairCode, /^[A-Z2-9]{8}$/);
      // The admin command over TLS, trusting the configured certificate by the public name.
      const admin = await cli(['admin', '--config', srv.configFile, '--url', `https://localhost:${port}`, 'hosts']);
      assert.equal(admin.code, 0, admin.stderr);
      assert.match(admin.stdout, / online +1\.2 +pc-tls/);

      const hup = async (expect) => {
        const before = srv.output().length;
        srv.proc.kill('SIGHUP');
        await withTimeout((async () => {
          for (let i = 0; i < 100 && !srv.output().slice(before).includes(expect); i++) await new Promise((r) => setTimeout(r, 50));
        })(), 6000, 'SIGHUP log line');
        assert.ok(srv.output().slice(before).includes(expect), srv.output().slice(before));
      };
      fs.copyFileSync(renewed.cert, live.cert);
      fs.copyFileSync(renewed.key, live.key);
      await hup('TLS certificate and key reloaded');
      assert.deepEqual(await served(renewed.pem), { status: 200, fingerprint256: renewed.fingerprint });
      // The host's connection from before the renewal is still there.
      assert.deepEqual(host.pending().filter((e) => e === 'disconnect'), []);

      fs.writeFileSync(live.key, 'not a key');
      await hup('not reloaded, the previous ones stay');
      assert.deepEqual(await served(renewed.pem), { status: 200, fingerprint256: renewed.fingerprint });
      assert.ok(srv.alive());
    } finally {
      await srv.stop();
    }
  });
});
