// The phone page plays videos and shows the video wall, in headless Chromium sized as a phone, against the real
// host: an MP4 whose moov box is at its end plays over the data channel while it downloads and seeks ahead of the
// download; the wall lists videos with their posters, filters, plays and downloads.
//   MIROHOST_BIN=build/mirohost sh tests/e2e/node_suite.sh tests/e2e/phone-page
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { until } = require('../scenarios/helpers');
const { sha256, noBrowser, makeVideo, shot, videoState, joinAsAdmin, watchConsole, pageRig, rowAction } = require('./support');

test('videos play while they arrive and seek; the wall shows, filters, plays and downloads', { skip: noBrowser, timeout: 110000 }, async (t) => {
  const { rig, openPage } = pageRig(t);
  await rig.startServer();
  const desktop = path.join(rig.home, 'Desktop');
  const library = path.join(rig.dir, 'library');
  fs.mkdirSync(desktop, { recursive: true });
  fs.mkdirSync(library, { recursive: true });
  const movie = makeVideo(path.join(desktop, '旅行.mp4'), 60);
  fs.copyFileSync(path.join(desktop, '旅行.mp4'), path.join(library, 'Big.Trip.2021.1080p.mp4'));
  makeVideo(path.join(library, 'Show.S01E02.mp4'), 4, '300k');
  makeVideo(path.join(library, 'VID_20240101_120000.mp4'), 3, '300k');
  // A video whose index (moov box) is damaged: its sample tables are overwritten.
  makeVideo(path.join(desktop, '损坏.mp4'), 4, '300k');
  const damaged = fs.readFileSync(path.join(desktop, '损坏.mp4'));
  const moov = damaged.lastIndexOf(Buffer.from('moov'));
  damaged.fill(0xff, moov + 4 + 100, Math.min(damaged.length, moov + 4 + 2000));
  fs.writeFileSync(path.join(desktop, '损坏.mp4'), damaged);
  // A name longer than its row and a few kinds of file, for the listing's screenshot.
  fs.writeFileSync(path.join(desktop, '二〇二六年度部门工作总结与明年计划汇报材料（财务部门最终确认版本第三次修改稿）.pdf'), 'report');
  for (const name of ['合同.docx', '家庭账本.xlsx', '晚安曲.flac', '照片备份.zip']) fs.writeFileSync(path.join(desktop, name), name);
  await rig.startHost({ files: {
    'Documents/mirohost_wall/wall_config.json': JSON.stringify({ roots: [library], phoneVisible: true }),
  } });

  const page = await openPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await joinAsAdmin(page, rig, { query: watchConsole(page) });
  await page.click('li.entry[data-name="桌面"] button.open');
  await page.waitForSelector('li.entry[data-name="旅行.mp4"] button.more');
  await shot(page, 'folders');

  await t.test('an MP4 plays while it downloads over the channel, and a seek jumps ahead of the download', async () => {
    const from = rig.logSize();
    await rowAction(page, 'li.entry[data-name="旅行.mp4"]', 'play');
    // No LAN address in this namespace: the page is told so and falls back to the channel.
    await rig.waitLog('直连串流就绪: 旅行.mp4', { from });
    const playing = await until('the video to play', async () => {
      const s = await videoState(page);
      return s && s.t > 1 && !s.error && s;
    }, { timeoutMs: 30000 });
    assert.equal(playing.mode, 'channel');
    const firstHeld = Number(await page.getAttribute('.player', 'data-first-play-held'));
    assert.ok(firstHeld > 0 && firstHeld < movie.length / 2, `began playing with ${firstHeld} of ${movie.length} bytes held`);
    await rig.waitLog(/moov 前置 layout: /, { from });
    await shot(page, 'video-playing');

    const target = 50;
    await page.evaluate((to) => { document.querySelector('.player video').currentTime = to; }, target);
    await rig.waitLog(/拖动优先插队: 旅行\.mp4/, { from, timeoutMs: 15000 });
    const after = await until('playback after the seek', async () => {
      const s = await videoState(page);
      return s && s.t > target + 1 && !s.paused && s;
    }, { timeoutMs: 30000 });
    assert.ok(after.t < target + 10, `at ${after.t}`);
    await page.waitForSelector('.player .player-actions button', { timeout: 40000 });
    assert.equal(await page.textContent('.player-status'), '已全部下载');
    await rig.waitLog('发送完成: 旅行.mp4', { from });
    await page.click('.player-close');
    await page.waitForSelector('.player', { state: 'detached' });
  });

  await t.test('a video with a damaged index says it cannot play; it still downloads whole and can be saved', async () => {
    const from = rig.logSize();
    await rowAction(page, 'li.entry[data-name="损坏.mp4"]', 'play');
    await page.waitForSelector('.player[data-unplayable="true"]', { timeout: 30000 });
    assert.equal(await page.textContent('.player-status'), '无法播放此视频，已全部下载，可保存后用其他播放器打开');
    await shot(page, 'video-unplayable');
    await rig.waitLog('发送完成: 损坏.mp4', { from });
    const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), page.click('.player .player-actions button')]);
    const saved = path.join(rig.dir, 'damaged.mp4');
    await dl.saveAs(saved);
    assert.equal(sha256(fs.readFileSync(saved)), sha256(damaged));
    await page.click('.player-close');
    await page.waitForSelector('.player', { state: 'detached' });
  });

  await t.test('the wall shows its videos with posters, filters them, plays and downloads one', async () => {
    await page.click('#tab-wall');
    await until('the wall to list three videos', async () => {
      const n = await page.$$eval('li.wall-card', (els) => els.length);
      if (n < 3) await page.click('#wall-refresh');
      return n === 3;
    }, { timeoutMs: 30000, everyMs: 1000 });
    // Douban is unreachable here: every video gets a drawn poster.
    await until('the posters', async () => {
      const n = await page.$$eval('li.wall-card .poster img[src^="data:image/jpeg;base64,"]', (els) => els.length);
      if (n < 3) await page.click('#wall-refresh');
      return n === 3;
    }, { timeoutMs: 40000, everyMs: 2000 });
    await shot(page, 'wall');
    await page.click('#wall-kinds [data-kind="tv"]');
    assert.deepEqual(await page.$$eval('li.wall-card', (els) => els.map((e) => e.dataset.name)), ['Show.S01E02.mp4']);
    // Every card of a series shares its title and poster: the episode tells them apart.
    assert.equal(await page.textContent('li.wall-card[data-name="Show.S01E02.mp4"] .wall-ep'), 'S01E02');
    await page.click('#wall-kinds [data-kind="all"]');
    await page.fill('#wall-search', 'big trip');
    assert.deepEqual(await page.$$eval('li.wall-card', (els) => els.map((e) => e.dataset.name)), ['Big.Trip.2021.1080p.mp4']);
    assert.equal(await page.textContent('li.wall-card .wall-title'), 'Big Trip');

    const from = rig.logSize();
    await page.click('li.wall-card .wall-play');
    await rig.waitLog('影视库播放: Big.Trip.2021.1080p.mp4', { from });
    await rig.waitLog('影视库远程播放（下载边下边播）: Big.Trip.2021.1080p.mp4', { from, timeoutMs: 15000 });
    await until('the wall video to play', async () => {
      const s = await videoState(page);
      return s && s.t > 1 && !s.error;
    }, { timeoutMs: 30000 });
    await page.click('.player-close');

    await page.fill('#wall-search', 'VID');
    const [dl] = await Promise.all([
      page.waitForEvent('download', { timeout: 30000 }),
      page.click('li.wall-card .wall-dl'),
    ]);
    const saved = path.join(rig.dir, 'wall.mp4');
    await dl.saveAs(saved);
    assert.equal(sha256(fs.readFileSync(saved)), sha256(fs.readFileSync(path.join(library, 'VID_20240101_120000.mp4'))));
    await page.fill('#wall-search', '');
  });


  assert.deepEqual(problems, []);
});
