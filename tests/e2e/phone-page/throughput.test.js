// How fast the phone page receives a download, next to a node phone (the phone simulator) on the same host and the
// same data-channel protocol; the figures are printed, not asserted (timings belong to benchmarks).
//   MIROHOST_BIN=build/mirohost sh tests/e2e/node_suite.sh tests/e2e/phone-page --test-name-pattern=throughput
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { ask, ROOT } = require('../scenarios/helpers');
const { sha256, noBrowser, SHOTS, shot, pageRig, rowAction } = require('./support');

const { join } = require(path.join(ROOT, 'tools/phone-sim/phone.js'));
const SIZE = 48 << 20;

test('download throughput of the page against node phones on the same channel', { skip: noBrowser, timeout: 88000 }, async (t) => {
  const { rig, openPage, closeBrowser } = pageRig(t);
  await rig.startServer();
  const desktop = path.join(rig.home, 'Desktop');
  fs.mkdirSync(desktop, { recursive: true });
  // 48 MiB, mostly a hole with a random MiB every 8 MiB: cheap to make, and no stage compresses anyway.
  const file = path.join(desktop, 'big.bin');
  const fd = fs.openSync(file, 'w');
  fs.ftruncateSync(fd, SIZE);
  for (let at = 0; at < SIZE; at += 8 << 20) fs.writeSync(fd, crypto.randomBytes(1 << 20), 0, 1 << 20, at);
  fs.closeSync(fd);
  const want = sha256(fs.readFileSync(file));
  await rig.startHost();
  // The node phone is the administrator and downloads by path; the page comes by a share link of the folder.
  const phone = await rig.phone({ deviceId: 'dev-node', name: 'node', activationCode: rig.bootCode });
  const made = await ask(phone, { type: 'user:create-share', folder: desktop, perms: ['download'] }, 'user:share-result');
  assert.equal(made.ok, true, JSON.stringify(made));

  const page = await openPage();
  await page.goto(`${rig.url}/tool?p=${rig.pairCode}&s=${made.share.token}`);
  await page.waitForSelector('li.entry[data-name="big.bin"]', { timeout: 30000 });
  const saving = page.waitForEvent('download', { timeout: 120000 });
  await rowAction(page, 'li.entry[data-name="big.bin"]', 'dl');
  if (SHOTS) {
    // Part-way.
    await page.waitForFunction(() => {
      const bar = document.querySelector('li.transfer .bar');
      const w = bar ? parseFloat(bar.style.width) : 0;
      return w > 25 && w < 75;
    }, null, { timeout: 30000, polling: 50 });
    await shot(page, 'download-progress');
  }
  const dl = await saving;
  const saved = path.join(rig.dir, 'page.bin');
  await dl.saveAs(saved);
  assert.equal(sha256(fs.readFileSync(saved)), want);
  fs.rmSync(saved);
  // Timed by the page from the first byte to the file being whole in its store.
  const pageSeconds = Number(await page.getAttribute('li.transfer[data-state="done"]', 'data-seconds'));
  await closeBrowser();

  // Timed from the first chunk to "file-complete", as the page is.
  const timed = async (p, what, opts) => {
    const dest = path.join(rig.dir, 'node.bin');
    let first = 0n;
    const r = await p.download(what, dest, { ...opts, onChunk: () => { if (!first) first = process.hrtime.bigint(); }, timeoutMs: 60000 });
    const seconds = Number(process.hrtime.bigint() - first) / 1e9;
    assert.equal(r.ok, true, JSON.stringify(r.ack));
    assert.equal(sha256(fs.readFileSync(dest)), want);
    fs.rmSync(dest);
    return seconds;
  };
  // The same phone simulator twice: without consumption reports (the host's ramp up to its direct-path ceiling),
  // and reporting every 500 ms as the page does (the host then adapts its rate to what the phone consumes).
  const rawSeconds = await timed(phone, file, {});
  const reporting = await join({ server: rig.url, pairCode: rig.pairCode, deviceId: 'dev-node-stats', name: 'node stats',
    shareToken: made.share.token, statsIntervalMs: 500, timeoutMs: 20000 });
  rig.phones.push(reporting);
  const reportingSeconds = await timed(reporting, 'big.bin', { share: made.share.token });
  const mb = SIZE / 1e6;
  const line = (what, s) => console.log(`download ${SIZE >> 20} MiB host -> ${what}: ${(mb / s).toFixed(1)} MB/s in ${s.toFixed(2)} s`);
  line('page (Chromium, storage worker, recv-stats every 500 ms)', pageSeconds);
  line('node phone (phone-sim, recv-stats every 500 ms)', reportingSeconds);
  line('node phone (phone-sim, no recv-stats: ramp to the direct-path ceiling)', rawSeconds);
  assert.ok(pageSeconds > 0);
});
