'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startServer } = require('../test-support/helpers');
const { isLoopbackAddress } = require('../lib/util');

describe('HTTP API', () => {
  let srv;
  before(async () => { srv = await startServer(); });
  after(() => srv.stop());

  test('/api/turn answers 503 when TURN is off', async () => {
    const r = await srv.get('/api/turn');
    assert.equal(r.status, 503);
    assert.equal(r.json.ok, false);
  });

  test('share sync is checked against the device id and its host token', async () => {
    const a = await srv.host();
    const shares = [{ token: 'TOKEN234', folder: '/srv/photos', perms: ['download'], hostName: '电脑-桌面', name: 'photos' }];
    const good = { deviceId: a.reg.deviceId, hostToken: a.reg.hostToken, shares };
    const cases = [
      { body: good, status: 200 },
      { body: { ...good, hostToken: 'wrong' }, status: 403 },
      { body: { ...good, deviceId: 'never-registered' }, status: 403 },
      { body: { deviceId: a.reg.deviceId, shares }, status: 400 },
      { body: { ...good, shares: 'all' }, status: 400 },
      { body: { ...good, shares: [1, 2] }, status: 400 },
      { body: '{"deviceId":', status: 400 },
      { body: '[]', status: 400 },
      { body: JSON.stringify({ ...good, pad: 'x'.repeat(1024 * 1024) }), status: 413 },
    ];
    for (const c of cases) {
      const r = await srv.post('/api/shares/sync', c.body);
      assert.equal(r.status, c.status, JSON.stringify(c.body).slice(0, 80));
      assert.equal(r.json.ok, c.status === 200);
      if (c.status !== 200) assert.equal(typeof r.json.error, 'string');
    }
    assert.equal((await srv.get('/api/shares/sync')).status, 405);
    assert.deepEqual((await srv.state()).hosts.find((h) => h.deviceId === a.reg.deviceId).shares, shares);
  });

  test('log upload keeps the text and answers its id', async () => {
    const text = `2025-01-01 00:00:00.000 [v1.2][I][app] 电脑端启动 v1.2\n===== 自动上报原因: manual-banner =====\n`;
    const r = await srv.request('POST', '/log-upload?deviceId=pc-9&version=1.2&platform=desktop', {
      body: text, headers: { 'content-type': 'text/plain; charset=utf-8' },
    });
    assert.equal(r.status, 200);
    assert.equal(r.json.ok, true);
    const entry = (await srv.state()).logs.find((l) => l.logId === r.json.logId);
    assert.equal(entry.deviceId, 'pc-9');
    assert.equal(entry.version, '1.2');
    assert.equal(entry.platform, 'desktop');
    assert.equal(entry.size, Buffer.byteLength(text));
    assert.equal(entry.tail, text);
    assert.equal((await srv.get(`/dev/logs/${r.json.logId}`)).text, text);
    assert.equal((await srv.get('/dev/logs/..%2Fstate.json')).status, 404);

    // Too big, announced up front or found out while streaming; either way the client still reads the answer.
    const big = await srv.request('POST', '/log-upload', { body: Buffer.alloc(20 * 1024 * 1024 + 1, 'a') });
    assert.equal(big.status, 413);
    const stream = new ReadableStream({
      start(c) {
        for (let i = 0; i < 21; i++) c.enqueue(new Uint8Array(1024 * 1024));
        c.close();
      },
    });
    const chunked = await fetch(`${srv.url}/log-upload`, { method: 'POST', body: stream, duplex: 'half' });
    assert.equal(chunked.status, 413);
    await chunked.text();
    assert.equal((await srv.state()).logs.length, 1);
  });

  test('update check answers from its configuration, with the MD5 of the served package', async () => {
    const pkg = crypto.randomBytes(4096);
    fs.mkdirSync(path.join(srv.data, 'packages'), { recursive: true });
    fs.writeFileSync(path.join(srv.data, 'packages', 'desktop-1.3.zip'), pkg);
    const check = async (version) => (await srv.get(`/update-check?platform=desktop&version=${version}`)).json;

    assert.deepEqual(await check('1.2'), { latest: '1.2', needUpdate: false, urgent: false, force: false, notes: '' });
    const r = await srv.post('/dev/update', { latest: '1.3', url: '/packages/desktop-1.3.zip', notes: '修复若干问题', urgent: true });
    assert.equal(r.status, 200);
    assert.deepEqual(await check('1.2'), {
      latest: '1.3', needUpdate: true, urgent: true, force: false, notes: '修复若干问题',
      url: '/packages/desktop-1.3.zip', md5: crypto.createHash('md5').update(pkg).digest('hex'),
    });
    assert.equal((await check('1.3')).needUpdate, false);
    await srv.post('/dev/update', { md5: '' });
    assert.equal('md5' in (await check('1.2')), false, 'an empty md5 announces no checksum');

    const got = await fetch(`${srv.url}/packages/desktop-1.3.zip`);
    assert.equal(got.status, 200);
    assert.equal(got.headers.get('content-length'), String(pkg.length));
    assert.deepEqual(Buffer.from(await got.arrayBuffer()), pkg);
    for (const p of ['/packages/..%2Fstate.json', '/packages/.hidden', '/packages/missing.zip', '/packages/%E0%A4%A']) {
      assert.equal((await srv.get(p)).status, 404, p);
    }
    assert.match((await srv.get('/')).text, /id="download"[\s\S]*desktop-1\.3\.zip/);

    for (const bad of [{ latest: 'next' }, { url: 'http://elsewhere/x.zip' }, { md5: 'xyz' }, { urgent: 'yes' }]) {
      assert.equal((await srv.post('/dev/update', bad)).status, 400, JSON.stringify(bad));
    }
  });

  test('a release from a ZIP on disk is announced to older versions and served with its MD5', async () => {
    const dir = fs.mkdtempSync(path.join(srv.data, 'rel-'));
    // A local file header's signature, then anything: the server only checks that it looks like a ZIP.
    const zip = Buffer.concat([Buffer.from('PK\x03\x04', 'latin1'), crypto.randomBytes(70000)]);
    const file = path.join(dir, 'mirohost 2.0.zip');
    fs.writeFileSync(file, zip);
    fs.writeFileSync(path.join(dir, 'notes.txt'), 'not a zip');
    const check = async (version) => (await srv.get(`/update-check?platform=desktop&version=${version}`)).json;

    const refused = [
      [{ version: '2.0' }, 'no file'],
      [{ file }, 'no version'],
      [{ version: 'two', file }, 'not a version'],
      [{ version: '2.0', file: 'mirohost.zip' }, 'a relative path'],
      [{ version: '2.0', file: path.join(dir, 'missing.zip') }, 'a missing file'],
      [{ version: '2.0', file: dir }, 'a folder'],
      [{ version: '2.0', file: path.join(dir, 'notes.txt') }, 'not a ZIP'],
      [{ version: '2.0', file, urgent: 'yes' }, 'urgent not a boolean'],
    ];
    for (const [body, why] of refused) assert.equal((await srv.post('/dev/release', body)).status, 400, why);

    const r = await srv.post('/dev/release', { version: '2.0', file, urgent: true, notes: '新版本' });
    assert.equal(r.status, 200);
    const md5 = crypto.createHash('md5').update(zip).digest('hex');
    const answer = await check('1.2');
    assert.deepEqual(answer, {
      latest: '2.0', needUpdate: true, urgent: true, force: false, notes: '新版本',
      url: '/releases/2.0/mirohost%202.0.zip', md5,
    });
    assert.equal((await check('2.0')).needUpdate, false);
    assert.equal((await check('2.1')).needUpdate, false);

    const got = await fetch(`${srv.url}${answer.url}`);
    assert.equal(got.status, 200);
    assert.equal(got.headers.get('content-length'), String(zip.length));
    assert.deepEqual(Buffer.from(await got.arrayBuffer()), zip);
    for (const p of ['/releases/1.9/mirohost%202.0.zip', '/releases/2.0/notes.txt', '/releases/2.0/..%2F..%2Fstate.json']) {
      assert.equal((await srv.get(p)).status, 404, p);
    }

    // A later release replaces the earlier one, with flags of its own only.
    const plain = path.join(dir, 'b.zip');
    fs.writeFileSync(plain, Buffer.from('PK\x05\x06' + '\0'.repeat(18), 'latin1'));
    assert.equal((await srv.post('/dev/release', { version: '2.1', file: plain })).status, 200);
    const later = await check('2.0');
    assert.equal(later.latest, '2.1');
    assert.equal(later.urgent, false);
    assert.equal(later.notes, '');
    assert.equal(later.url, '/releases/2.1/b.zip');
    assert.equal((await srv.get('/releases/2.0/mirohost%202.0.zip')).status, 404);
  });

  test('an upgrade confirmation reaches every registered host', async () => {
    const a = await srv.host();
    const b = await srv.host();
    const got = [a, b].map((h) => h.host.wait('upgrade:confirmed'));
    const r = await srv.post('/dev/upgrade-confirm', {});
    assert.equal(r.status, 200);
    assert.ok(r.json.notified >= 2);
    const latest = (await srv.state()).update.latest;
    for (const payload of await Promise.all(got)) assert.deepEqual(payload, { latest });
  });

  test('the admin API refuses browsers and foreign Host names', async () => {
    const port = new URL(srv.url).port;
    const raw = (headers) => new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port, path: '/dev/state', headers }, (res) => { res.resume(); resolve(res.statusCode); }).on('error', reject);
    });
    assert.equal(await raw({}), 200);
    assert.equal(await raw({ Origin: 'http://127.0.0.1' }), 403);
    assert.equal(await raw({ Host: 'attacker.example' }), 403);
    assert.equal(await raw({ Host: `localhost:${port}` }), 200);
  });
});

test('loopback addresses', () => {
  const cases = [['127.0.0.1', true], ['127.8.9.10', true], ['::1', true], ['::ffff:127.0.0.1', true],
    ['10.0.0.1', false], ['::ffff:192.168.1.2', false], ['fe80::1', false], ['', false], [undefined, false]];
  for (const [addr, want] of cases) assert.equal(isLoopbackAddress(addr), want, String(addr));
});
