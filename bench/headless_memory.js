// The host without a window: resident memory idle, after a burst of phones (each joins with a share's token,
// lists the shared folder, downloads a file and leaves, several at once) and again once they have gone.
// Runs inside a loopback-only network namespace (bench/headless_memory.sh).
//   PHONES=24 AT_ONCE=6 FILE_MB=8 node bench/headless_memory.js
'use strict';
const fs = require('fs');
const path = require('path');
const { Rig, ask } = require('../tests/e2e/scenarios/helpers.js');

const PHONES = Number(process.env.PHONES || 24);
const AT_ONCE = Number(process.env.AT_ONCE || 6);
const FILE_MB = Number(process.env.FILE_MB || 8);
const SETTLE_MS = Number(process.env.SETTLE_MS || 15000);

const rssMiB = (pid) => {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return +(Number(m[1]) / 1024).toFixed(1);
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

(async () => {
  const rig = new Rig();
  try {
    await rig.startServer();
    const runtime = path.join(rig.dir, 'run');
    fs.mkdirSync(runtime, { mode: 0o700 });
    await rig.startHost({ args: ['--headless'], env: { XDG_RUNTIME_DIR: runtime } });
    const pid = rig.host.pid;
    await sleep(SETTLE_MS);
    const idle = rssMiB(pid);
    const admin = await rig.phone({ deviceId: 'mem-admin', name: 'Admin', activationCode: rig.bootCode });
    const folder = path.join(rig.dir, 'shared');
    fs.mkdirSync(folder);
    const file = path.join(folder, 'film.bin');
    const block = Buffer.alloc(1 << 20, 7);
    const fd = fs.openSync(file, 'w');
    for (let i = 0; i < FILE_MB; i += 1) fs.writeSync(fd, block);
    fs.closeSync(fd);
    const created = await ask(admin, { type: 'user:create-share', folder, perms: ['download'] }, 'user:share-result');
    const token = created.share.token;
    let peak = rssMiB(pid);
    const sampler = setInterval(() => { peak = Math.max(peak, rssMiB(pid)); }, 200);
    let done = 0;
    const one = async (n) => {
      const phone = await rig.phone({ deviceId: `mem-${n}`, name: `手机 ${n}`, shareToken: token, timeoutMs: 60000 });
      const listed = await ask(phone, { type: 'file:list', share: token, path: '' }, 'file-list-result');
      if (!listed.files.some((f) => f.name === 'film.bin')) throw new Error('the share lists no file');
      const got = await phone.download('film.bin', path.join(rig.dir, `copy-${n}`), { share: token });
      if (!got.ok) throw new Error(`download ${n}: ${JSON.stringify(got.ack)}`);
      fs.rmSync(path.join(rig.dir, `copy-${n}`), { force: true });
      await phone.close();
      done += 1;
    };
    const started = Date.now();
    for (let n = 0; n < PHONES; n += AT_ONCE) await Promise.all(Array.from({ length: Math.min(AT_ONCE, PHONES - n) }, (_, i) => one(n + i)));
    const burstS = (Date.now() - started) / 1000;
    await admin.close();
    clearInterval(sampler);
    await sleep(SETTLE_MS);
    const after = rssMiB(pid);
    await sleep(SETTLE_MS);
    const later = rssMiB(pid);
    console.log(`headless host memory (VmRSS, MiB): idle ${idle}, peak during ${done} phones (${AT_ONCE} at once, ${FILE_MB} MiB each, ${burstS.toFixed(1)} s) ${peak}, ${SETTLE_MS / 1000} s after ${after}, ${2 * SETTLE_MS / 1000} s after ${later}`);
  } finally {
    await rig.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
