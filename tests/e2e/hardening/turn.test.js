// The relay goes away in the middle of a relayed download: the phone that used it stalls, every other phone goes on
// as before, and once the phone is back (here over the direct path, as a phone that left the mobile network would
// be) it gets exactly the bytes it is missing.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { Rig, ask, until } = require('../scenarios/helpers.js');
const { MiB, joinPhone, randomFile, sha256, chunkLimit, expectedChunks, coveredRanges } = require('../transfers/rig.js');

const hasCoturn = (() => {
  try { execFileSync('sh', ['-c', 'command -v turnserver'], { stdio: 'ignore' }); return true; } catch (e) { return false; }
})();

const rig = new Rig();
let admin; let data; let out;
before(async () => {
  if (!hasCoturn) return;
  // A relay slow enough that the download is still running when the relay dies.
  await rig.startServer(['--relay-rate', String(2 * MiB)], { turn: true });
  await rig.startHost();
  data = path.join(rig.dir, 'data');
  out = path.join(rig.dir, 'out');
  fs.mkdirSync(data);
  fs.mkdirSync(out);
  admin = await joinPhone(rig, { deviceId: 'dev-admin', name: 'Admin', activationCode: rig.bootCode });
});
after(() => rig.stop());

test('TURN vanishing mid-download stalls only that phone, and its rejoin resumes the missing bytes', { timeout: 90000 }, async (t) => {
  if (!hasCoturn) { t.skip('coturn is not installed'); return; }
  const share = await ask(admin, { type: 'user:create-share', folder: data, perms: ['download'] }, 'user:share-result');
  assert.equal(share.ok, true, JSON.stringify(share));
  const token = share.share.token;
  const size = 24 * MiB + 333;
  const src = randomFile(path.join(data, 'far.bin'), size);
  const dst = path.join(out, 'far.bin');
  const coturn = (await rig.state()).turn.coturn;
  assert.ok(coturn && coturn.running, 'the server runs its coturn');

  const relayed = await joinPhone(rig, { deviceId: 'dev-far', name: 'Far', shareToken: token, relayOnly: true });
  const path0 = await relayed.selectedPath();
  assert.equal(path0.relayed, true, `the phone's path goes through the relay: ${JSON.stringify(path0)}`);

  const got = [];
  let killedAt = null;
  await assert.rejects(relayed.download('far.bin', dst, { share: token, timeoutMs: 6000, onChunk: ({ position, length, received }) => {
    got.push([position, length]);
    if (killedAt === null && received >= 2 * MiB) {
      killedAt = received;
      process.kill(coturn.pid, 'SIGKILL');
    }
  } }));
  assert.ok(killedAt !== null, 'the relay was killed mid-download');
  const have = coveredRanges(got);
  const held = have.reduce((n, [s, e]) => n + e - s, 0);
  assert.ok(held >= 2 * MiB && held < size, `held ${held} of ${size}`);

  // The host is not held up by the dead path: the administrator's round trips stay quick.
  // A host held up would keep them waiting for many seconds; the bound leaves room for a loaded machine.
  const trips = [];
  for (let i = 0; i < 5; i++) {
    const t0 = Date.now();
    const r = await ask(admin, { type: 'user:list' }, 'user:list-result');
    assert.equal(r.isAdmin, true);
    trips.push(Date.now() - t0);
  }
  console.log(`administrator's round trips while the relay is gone: ${trips.join(', ')} ms`);
  assert.ok(Math.max(...trips) < 5000, `round trips ${trips.join(', ')} ms while the relay is gone`);

  // The phone gives the dead connection up and comes back without a relay; the host drops the old session and its
  // send, and serves the rest.
  const from = rig.logSize();
  await relayed.close();
  await rig.waitLog(/\[E\]\[download\] 发送异常: far\.bin 已发送=\d+ B/, { from, timeoutMs: 15000 });
  const back = await joinPhone(rig, { deviceId: 'dev-far', name: 'Far', shareToken: token });
  const r = await back.download('far.bin', dst, { share: token, have, timeoutMs: 20000 });
  assert.equal(r.ok, true, JSON.stringify(r.ack));
  assert.equal(r.meta.resume, true);
  assert.deepEqual(r.chunks, expectedChunks([[held, size]], chunkLimit(back)), 'only the missing bytes are sent');
  assert.equal(await sha256(dst), await sha256(src));
  await until('no session of the relayed phone left over', async () => {
    const list = await ask(admin, { type: 'user:list' }, 'user:list-result');
    const far = list.users.filter((u) => u.deviceId === 'dev-far');
    return far.length === 1 && far[0].online;
  }, { timeoutMs: 5000 });
});
