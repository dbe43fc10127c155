// A provider's set-up on one machine: Redis and two service server processes on two ports. The real host
// registers on one, phones from the phone simulator join through the other, and the files flow over the peer
// connection that the two processes signalled together. The boot code spent through one process grants nothing
// through the other.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { Rig, ask, until, httpJson, ROOT } = require('../scenarios/helpers.js');
const { join } = require(path.join(ROOT, 'tools/phone-sim/phone.js'));
const { startRedis } = require(path.join(ROOT, 'tools/service-server/test-support/redis.js'));

const rig = new Rig();
let redis;
let second; // { proc, url }

// The second process: the same server on another port and data folder, on the same Redis.
async function startSecond() {
  const out = path.join(rig.dir, 'server-b.out');
  const fd = fs.openSync(out, 'w');
  const proc = spawn(process.execPath, [path.join(ROOT, 'tools/service-server/server.js'), '--port', '0', '--host', '127.0.0.1',
    '--no-turn', '--data', path.join(rig.dir, 'srv-b'), '--redis', redis.url()], { stdio: ['ignore', fd, fd] });
  fs.closeSync(fd);
  const url = await until('the second server to listen', () => {
    const m = /service server listening on (http:\/\/\S+)/.exec(fs.readFileSync(out, 'utf8'));
    if (!m && proc.exitCode !== null) throw Object.assign(new Error(`second server exited: ${fs.readFileSync(out, 'utf8')}`), { fatal: true });
    return m && m[1];
  }, { timeoutMs: 10000 });
  return { proc, url };
}

async function phoneOnSecond(opts) {
  const p = await join({ server: second.url, pairCode: rig.pairCode, timeoutMs: 20000, statsIntervalMs: 0, ...opts });
  rig.phones.push(p);
  return p;
}

before(async () => {
  redis = await startRedis();
  await rig.startServer(['--redis', redis.url()]);
  second = await startSecond();
  await rig.startHost();
});

after(async () => {
  await rig.stop().finally(async () => {
    if (second && second.proc.exitCode === null) {
      second.proc.kill('SIGTERM');
      await Promise.race([new Promise((r) => second.proc.once('exit', r)), new Promise((r) => setTimeout(r, 5000))]);
    }
    if (redis) await redis.stop();
  });
});

test('the host registered on one process is online on the other', async () => {
  const { body } = await httpJson(`${second.url}/dev/state`);
  const host = body.hosts.find((h) => h.deviceId === rig.deviceId);
  assert.equal(host.online, true);
  assert.equal(host.pairCode, rig.pairCode);
  assert.notEqual(second.url, rig.url);
});

test('a phone joining through the other process lists and downloads files over the signalled peer connection', async () => {
  const admin = await phoneOnSecond({ deviceId: 'cl-admin', name: 'Admin', activationCode: rig.bootCode });
  const users = await ask(admin, { type: 'user:list' }, 'user:list-result');
  assert.equal(users.isAdmin, true);
  const files = path.join(rig.dir, 'files');
  fs.mkdirSync(files);
  const content = Buffer.alloc(300 * 1024, 7);
  fs.writeFileSync(path.join(files, 'across.bin'), content);
  fs.writeFileSync(path.join(files, 'note.txt'), 'two processes');
  const listed = await ask(admin, { type: 'file:list', path: files }, 'file-list-result');
  assert.deepEqual(listed.files.map((f) => f.name).sort(), ['across.bin', 'note.txt']);
  const saved = path.join(rig.dir, 'across.copy');
  const got = await admin.download(path.join(files, 'across.bin'), saved);
  assert.equal(got.ok, true, JSON.stringify(got.ack));
  assert.ok(fs.readFileSync(saved).equals(content));
  // The server the phone joined through relayed its signalling; the host's server saw no join.
  const b = (await httpJson(`${second.url}/dev/state`)).body;
  assert.ok(b.phones.some((p) => p.deviceId === 'cl-admin'));
  const a = (await rig.state());
  assert.ok(!a.phones.some((p) => p.deviceId === 'cl-admin'));
});

test('the boot code spent through the other process grants nothing through the host\'s own', async () => {
  const from = rig.logSize();
  const late = await rig.phone({ deviceId: 'cl-late', name: 'Late', activationCode: rig.bootCode });
  const mine = await ask(late, { type: 'user:list' }, 'user:list-result');
  assert.equal(mine.isAdmin, false);
  assert.notEqual(mine.adminDeviceId, 'cl-late');
  assert.equal(mine.adminDeviceId, 'admin', 'the administrator is the one who spent the code (shown by a stand-in id)');
  assert.ok(!/管理员码激活，自动授权: Late/.test(rig.logSince(from)));
});
