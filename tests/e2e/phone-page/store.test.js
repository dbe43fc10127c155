// Where the page keeps a download: a 256 MiB file through the storage worker into the private file system, the same
// with that file system switched off (the worker's IndexedDB batches), both whole by SHA-256; and a full store, which
// stops the download with a clear message and keeps what it holds, so that it goes on once there is room.
//   MIROHOST_BIN=build/mirohost sh tests/e2e/node_suite.sh tests/e2e/phone-page --test-name-pattern=store
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { ask } = require('../scenarios/helpers');
const { sha256, noBrowser, pageRig, rowAction, pageStore, shot } = require('./support');

const BIG = 256 << 20;

// Mostly a hole with a random MiB every 8 MiB: cheap to make, and nothing on the way compresses it.
function sparseFile(file, size) {
  const fd = fs.openSync(file, 'w');
  fs.ftruncateSync(fd, size);
  for (let at = 0; at < size; at += 8 << 20) {
    const n = Math.min(1 << 20, size - at);
    fs.writeSync(fd, crypto.randomBytes(n), 0, n, at);
  }
  fs.closeSync(fd);
  return sha256(fs.readFileSync(file));
}

async function shareDesktop(rig) {
  const desktop = path.join(rig.home, 'Desktop');
  fs.mkdirSync(desktop, { recursive: true });
  return desktop;
}

// Downloads a row's file and gives the saved copy's hash and where the page stored it.
async function downloadRow(page, rig, name, { timeout }) {
  const saving = page.waitForEvent('download', { timeout });
  await rowAction(page, `li.entry[data-name="${name}"]`, 'dl');
  const dl = await saving;
  const saved = path.join(rig.dir, `saved-${name}`);
  await dl.saveAs(saved);
  const hash = sha256(fs.readFileSync(saved));
  fs.rmSync(saved);
  const row = `li.transfer[data-name="${name}"][data-state="done"]`;
  return { hash, store: await page.getAttribute(row, 'data-store') };
}

test('a 256 MiB download is whole through the private file system and through IndexedDB', { skip: noBrowser, timeout: 400000 }, async (t) => {
  const { rig, openPage, closeBrowser } = pageRig(t);
  await rig.startServer();
  const desktop = await shareDesktop(rig);
  const want = sparseFile(path.join(desktop, 'big.bin'), BIG);
  await rig.startHost();
  const phone = await rig.phone({ deviceId: 'dev-node', name: 'node', activationCode: rig.bootCode });
  const made = await ask(phone, { type: 'user:create-share', folder: desktop, perms: ['download'] }, 'user:share-result');
  assert.equal(made.ok, true, JSON.stringify(made));
  const link = `${rig.url}/tool?p=${rig.pairCode}&s=${made.share.token}`;

  for (const filesOff of [false, true]) {
    const page = await openPage();
    // A browser without the private file system: the page cannot reach it, so the worker stores in IndexedDB.
    if (filesOff) await page.addInitScript(() => { delete StorageManager.prototype.getDirectory; });
    await page.goto(link);
    await page.waitForSelector('li.entry[data-name="big.bin"]', { timeout: 30000 });
    const got = await downloadRow(page, rig, 'big.bin', { timeout: 300000 });
    assert.equal(got.store, filesOff ? 'worker-db' : 'file');
    assert.equal(got.hash, want, filesOff ? 'through IndexedDB' : 'through the file system');
    await closeBrowser();
    fs.rmSync(path.join(rig.dir, 'chrome'), { recursive: true, force: true });
  }
});

test('a full store stops the download with a clear message, keeps what it holds and goes on once there is room', { skip: noBrowser, timeout: 150000 }, async (t) => {
  const { rig, openPage } = pageRig(t);
  await rig.startServer();
  const desktop = await shareDesktop(rig);
  const size = 24 << 20;
  const want = sparseFile(path.join(desktop, 'full.bin'), size);
  await rig.startHost();
  const phone = await rig.phone({ deviceId: 'dev-node', name: 'node', activationCode: rig.bootCode });
  const made = await ask(phone, { type: 'user:create-share', folder: desktop, perms: ['download'] }, 'user:share-result');
  assert.equal(made.ok, true, JSON.stringify(made));

  const page = await openPage();
  const cdp = await page.context().newCDPSession(page);
  await page.goto(`${rig.url}/tool?p=${rig.pairCode}&s=${made.share.token}`);
  await page.waitForSelector('li.entry[data-name="full.bin"]', { timeout: 30000 });
  const origin = new URL(rig.url).origin;
  // Room for a third of the file.
  await cdp.send('Storage.overrideQuotaForOrigin', { origin, quotaSize: 8 << 20 });
  await rowAction(page, 'li.entry[data-name="full.bin"]', 'dl');
  const failed = 'li.transfer[data-name="full.bin"][data-state="error"]';
  await page.waitForSelector(failed, { timeout: 60000 });
  assert.match(await page.textContent(`${failed} .ttext`), /手机存储空间不足，下载已停止（已收到的部分已保留/);
  await shot(page, 'download-no-room');
  const files = await pageStore(page, 'files');
  assert.equal(files.length, 1, JSON.stringify(files));
  const held = files[0].ranges.reduce((n, [s, e]) => n + e - s, 0);
  assert.ok(held > 0 && held < size, `held ${held} of ${size}`);

  // Room again: 重试 goes on from what is held, and the file is whole.
  await cdp.send('Storage.overrideQuotaForOrigin', { origin });
  const from = rig.logSize();
  const saving = page.waitForEvent('download', { timeout: 60000 });
  await page.click(`${failed} button.retry`);
  await rig.waitLog(new RegExp(`开始发送: full\\.bin .* 续传跳过=${held}B`), { from });
  const saved = path.join(rig.dir, 'full.bin');
  await (await saving).saveAs(saved);
  assert.equal(sha256(fs.readFileSync(saved)), want);
});
