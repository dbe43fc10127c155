// Many phones for a long while: each joins with a share link, lists the share, fetches thumbnails, uploads and
// downloads small files and leaves, over and over. No request may wait more than 5 s, and afterwards no session is
// left, threads and open files are back within a few of where they started, and memory within 64 MiB of it.
//
// The test command runs a short soak; a long one by hand:
//   SOAK_PHONES=50 SOAK_SECONDS=600 E2E_TEST_TIMEOUT_MS=900000 MIROHOST_BIN=build/mirohost \
//     sh tests/e2e/node_suite.sh tests/e2e/hardening --test-name-pattern=soak
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { Rig, ask, until } = require('../scenarios/helpers.js');
const { joinPhone } = require('../transfers/rig.js');

const PHONES = Number(process.env.SOAK_PHONES || 12);
const SECONDS = Number(process.env.SOAK_SECONDS || 40);
// A host held up by one phone keeps the others waiting for many seconds; the bound leaves room for a loaded
// machine, and the slowest requests are printed either way.
const SLOW_MS = 5000;

const rig = new Rig();
let token; let shared;
before(async () => {
  await rig.startServer();
  await rig.startHost();
  shared = path.join(rig.dir, 'shared');
  fs.mkdirSync(shared);
  // Small pictures (a tiny PNG, copied) and small files to fetch.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==', 'base64');
  for (let i = 0; i < 10; i++) fs.writeFileSync(path.join(shared, `pic${i}.png`), png);
  for (let i = 0; i < 5; i++) fs.writeFileSync(path.join(shared, `doc${i}.bin`), crypto.randomBytes(64 * 1024 + i));
  const admin = await joinPhone(rig, { deviceId: 'dev-admin', name: 'Admin', activationCode: rig.bootCode });
  const share = await ask(admin, { type: 'user:create-share', folder: shared, perms: ['download', 'upload'] }, 'user:share-result');
  assert.equal(share.ok, true);
  token = share.share.token;
  await admin.close();
});
after(() => rig.stop());

function hostFigures() {
  const pid = rig.host.pid;
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status) || [])[1]);
  return { rssKiB: field('VmRSS'), threads: field('Threads'), files: fs.readdirSync(`/proc/${pid}/fd`).length };
}

// CPU seconds used so far by the host (user + system, every thread) and by this process, which runs every phone.
function cpuSeconds() {
  const fields = fs.readFileSync(`/proc/${rig.host.pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
  const tick = 100;  // USER_HZ on Linux
  const own = process.cpuUsage();
  return { host: (Number(fields[11]) + Number(fields[12])) / tick, phones: (own.user + own.system) / 1e6 };
}

// Phones the host itself counts as connected, as its administrator sees them (the administrator aside).
async function sessions() {
  const admin = await joinPhone(rig, { deviceId: 'dev-admin', name: 'Admin' });
  try {
    const r = await ask(admin, { type: 'user:list' }, 'user:list-result');
    return r.users.filter((u) => u.online && u.deviceId !== 'dev-admin').length;
  } finally {
    await admin.close();
    rig.phones.splice(rig.phones.indexOf(admin), 1);
  }
}

test('soak: phones come and go for a while and the host ends where it began', { timeout: (SECONDS + 120) * 1000 }, async () => {
  const baseline = hostFigures();
  const cpuBefore = cpuSeconds();
  const deadline = Date.now() + SECONDS * 1000;
  const waits = [];
  let rounds = 0;
  const timed = async (what, promise) => {
    const t0 = Date.now();
    const r = await promise;
    waits.push([Date.now() - t0, what]);
    return r;
  };
  const work = path.join(rig.dir, 'work');
  fs.mkdirSync(work);

  const phoneLoop = async (n) => {
    for (let round = 0; Date.now() < deadline && round < 10000; round++) {
      const phone = await joinPhone(rig, { deviceId: `soak-${n}`, name: `Soak ${n}`, shareToken: token });
      try {
        const list = await timed('list', ask(phone, { type: 'file:list', share: token, path: '' }, 'file-list-result', { timeoutMs: 10000 }));
        assert.ok(Array.isArray(list.files) && list.files.length >= 15, JSON.stringify(list).slice(0, 200));
        for (let i = 0; i < 3; i++) {
          const pic = `pic${(n + round + i) % 10}.png`;
          const r = await timed('thumb', ask(phone, { type: 'thumb:req', share: token, path: pic }, 'thumb:result', { timeoutMs: 10000 }));
          assert.equal(r.ok, true, JSON.stringify(r).slice(0, 200));
        }
        const dest = path.join(work, `down-${n}.bin`);
        const got = await timed('download', phone.download(`doc${(n + round) % 5}.bin`, dest, { share: token, timeoutMs: 10000 }));
        assert.equal(got.ok, true);
        const src = path.join(work, `up-${n}.bin`);
        fs.writeFileSync(src, crypto.randomBytes(32 * 1024));
        const ack = await timed('upload', phone.upload(src, { share: token, fileName: `from-${n}-${round}.bin`, timeoutMs: 10000 }));
        assert.equal(ack.success, true, JSON.stringify(ack));
        fs.rmSync(path.join(shared, `from-${n}-${round}.bin`), { force: true });
      } finally {
        await phone.close();
        rig.phones.splice(rig.phones.indexOf(phone), 1);
      }
      rounds += 1;
    }
  };
  // The host's figures along the way, twenty times over the run: memory that grew with the rounds shows here
  // even when it is given back at the end.
  const along = [];
  const sampler = setInterval(() => along.push(hostFigures()), Math.max(1000, (SECONDS * 1000) / 20));
  try {
    await Promise.all(Array.from({ length: PHONES }, (_, n) => phoneLoop(n)));
  } finally {
    clearInterval(sampler);
  }
  const cpuAfter = cpuSeconds();

  // Once the last phone has left, the host comes back to its starting figures.
  const end = await until('the host back at its baseline', async () => {
    const open = await sessions();
    const now = hostFigures();
    // The host hands memory back a few seconds after the last phone left.
    return open === 0 && now.threads <= baseline.threads + 4 && now.files <= baseline.files + 8
      && now.rssKiB - baseline.rssKiB < 64 * 1024 ? { ...now, open } : null;
  }, { timeoutMs: 30000, everyMs: 500 }).catch(async () => ({ ...hostFigures(), open: await sessions() }));
  waits.sort((a, b) => b[0] - a[0]);
  const slowest = waits.slice(0, 3).map(([ms, what]) => `${what} ${ms} ms`).join(', ');
  console.log(`soak: ${PHONES} phones, ${SECONDS} s, ${rounds} rounds, ${waits.length} requests; slowest: ${slowest}`);
  console.log(`soak: host at start ${JSON.stringify(baseline)}, at end ${JSON.stringify(end)}`);
  console.log(`soak: CPU seconds over the run: host ${(cpuAfter.host - cpuBefore.host).toFixed(1)}, phones ${(cpuAfter.phones - cpuBefore.phones).toFixed(1)} (of ${SECONDS * 2} on two cores)`);
  console.log(`soak: along the way RSS KiB ${along.map((f) => f.rssKiB).join(' ')}; threads ${along.map((f) => f.threads).join(' ')}; files ${along.map((f) => f.files).join(' ')}`);
  assert.ok(rounds >= PHONES, `${rounds} rounds`);
  assert.ok(waits[0][0] <= SLOW_MS, `a request waited ${waits[0][0]} ms (${waits[0][1]})`);
  assert.equal(end.open, 0, 'no session left behind');
  assert.ok(end.threads <= baseline.threads + 4, `threads ${baseline.threads} → ${end.threads}`);
  assert.ok(end.files <= baseline.files + 8, `open files ${baseline.files} → ${end.files}`);
  // Memory may settle a little above the start (caches, allocator pools) but not grow with the rounds.
  assert.ok(end.rssKiB - baseline.rssKiB < 64 * 1024, `RSS ${baseline.rssKiB} → ${end.rssKiB} KiB`);
});
