// The photo viewer, in headless Chromium sized as a phone, against the real host: tapping a picture shows it (fetched
// over the channel), a swipe and the arrow keys go through the folder's pictures, the wheel and a double tap zoom,
// "下载" saves the very bytes, a file that is no picture and one too large to fetch say so, and viewing leaves
// nothing in the page's store.
//   MIROHOST_BIN=build/mirohost sh tests/e2e/node_suite.sh tests/e2e/phone-page
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { sha256, noBrowser, shot, joinAsAdmin, pageRig, pageStore } = require('./support');

function picture(file, size) {
  const r = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${size}`, '-frames:v', '1', file], { encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 0, `ffmpeg: ${r.error || r.stderr}`);
  return fs.readFileSync(file);
}

test('pictures open in a viewer: swipe, keys, zoom, download, and what cannot be shown', { skip: noBrowser, timeout: 85000 }, async (t) => {
  const { rig, openPage } = pageRig(t);
  await rig.startServer();
  const desktop = path.join(rig.home, 'Desktop');
  fs.mkdirSync(desktop, { recursive: true });
  const first = picture(path.join(desktop, 'a-海边.jpg'), '640x480');
  picture(path.join(desktop, 'b-山.png'), '320x480');
  fs.writeFileSync(path.join(desktop, 'c-坏图.jpg'), 'not a picture at all');
  // Sparse: larger than the viewer fetches into memory, without writing that much.
  fs.closeSync(fs.openSync(path.join(desktop, 'd-全景.jpg'), 'w'));
  fs.truncateSync(path.join(desktop, 'd-全景.jpg'), 65 * 1024 * 1024);
  fs.writeFileSync(path.join(desktop, 'notes.txt'), 'not shown in the viewer');
  await rig.startHost();

  const page = await openPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await joinAsAdmin(page, rig);
  await page.click('li.entry[data-name="桌面"] button.open');
  await page.click('li.entry[data-name="a-海边.jpg"] button.open');

  const shown = async (name) => {
    await page.waitForSelector(`.viewer[data-name="${name}"][data-state="shown"]`, { timeout: 20000 });
    return page.$eval('.viewer', (v) => ({ count: v.querySelector('.viewer-count').textContent, width: v.querySelector('img').naturalWidth }));
  };
  assert.deepEqual(await shown('a-海边.jpg'), { count: '1 / 4', width: 640 });
  await shot(page, 'viewer');

  // A swipe to the left is the next picture; the wheel zooms, a double tap goes back to the whole picture.
  const box = await page.$eval('.viewer-stage', (s) => { const r = s.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
  await page.mouse.move(box.x + 120, box.y);
  await page.mouse.down();
  await page.mouse.move(box.x - 120, box.y, { steps: 6 });
  await page.mouse.up();
  assert.deepEqual(await shown('b-山.png'), { count: '2 / 4', width: 320 });
  await page.mouse.move(box.x, box.y);
  await page.mouse.wheel(0, -120);
  await page.mouse.wheel(0, -120);
  assert.equal(await page.getAttribute('.viewer', 'data-scale'), '1.56');
  // Zoomed in, a drag moves the picture instead of going to another one.
  await page.mouse.down();
  await page.mouse.move(box.x - 150, box.y, { steps: 6 });
  await page.mouse.up();
  assert.equal(await page.getAttribute('.viewer', 'data-name'), 'b-山.png');
  assert.match(await page.$eval('.viewer img', (i) => i.style.transform), /^translate\(-150px, 0px\) scale\(1\.5625\)$/);
  await page.mouse.dblclick(box.x, box.y);
  assert.equal(await page.getAttribute('.viewer', 'data-scale'), '1.00');

  // Back with the key, and 下载 saves the bytes of the PC's file.
  await page.keyboard.press('ArrowLeft');
  await shown('a-海边.jpg');
  const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 20000 }), page.click('.viewer-dl')]);
  assert.equal(dl.suggestedFilename(), 'a-海边.jpg');
  const saved = path.join(rig.dir, 'saved.jpg');
  await dl.saveAs(saved);
  assert.equal(sha256(fs.readFileSync(saved)), sha256(first));

  // What cannot be shown says so and can still be downloaded.
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector('.viewer[data-name="c-坏图.jpg"][data-state="error"]', { timeout: 20000 });
  assert.match(await page.textContent('.viewer-status'), /无法显示，可下载后查看/);
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector('.viewer[data-name="d-全景.jpg"][data-state="error"]');
  assert.equal(await page.textContent('.viewer-status'), '图片太大（65 MB），无法在此查看，可下载后查看');
  assert.equal(await page.getAttribute('.viewer', 'data-last'), 'true');

  await page.keyboard.press('Escape');
  await page.waitForSelector('.viewer', { state: 'detached' });
  // Viewing keeps the picture in memory only: the download store holds nothing of it.
  const stored = await pageStore(page, 'count');
  assert.equal(stored, 0);
  assert.deepEqual(problems, []);
});
