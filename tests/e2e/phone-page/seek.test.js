// Seeks that land while a video still arrives over the data channel, in headless Chromium sized as a phone, against
// the real host: an MP4 with its moov box at the end plays while it downloads (moov first), and ten seeks, forward
// past what has arrived and back into what played, each 1 to 2 s into playback, go on from within a second of
// where they were asked to, and the video plays on from there.
//   MIROHOST_BIN=build/mirohost sh tests/e2e/node_suite.sh tests/e2e/phone-page
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const { until } = require('../scenarios/helpers');
const { noBrowser, makeVideo, videoState, joinAsAdmin, watchConsole, pageRig, rowAction, pageStore } = require('./support');

// Three playbacks from an empty store; in each, seeks [seconds of playback since it began or since the last seek
// landed, where to], forward past what has arrived and back.
const PLAYS = [
  [[1, 40], [1.5, 3], [1, 95], [1.5, 25]],
  [[1.5, 60], [1, 10], [2, 135]],
  [[1, 80], [1.5, 20], [1, 50]],
];

test('ten seeks while a video arrives each land within a second of their target', { skip: noBrowser, timeout: 140000 }, async (t) => {
  const { rig, openPage } = pageRig(t);
  await rig.startServer();
  const desktop = path.join(rig.home, 'Desktop');
  fs.mkdirSync(desktop, { recursive: true });
  // 150 MB: still arriving through a playback's seeks at the rates the host reaches on loopback.
  const movie = makeVideo(path.join(desktop, '长片.mp4'), 150, '8M', { noise: true });
  await rig.startHost();

  const page = await openPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await joinAsAdmin(page, rig, { query: watchConsole(page) });
  await page.click('li.entry[data-name="桌面"] button.open');
  await page.waitForSelector('li.entry[data-name="长片.mp4"] button.more');

  // Playing: time moves on from one look to the next, without an error, near `target` when given.
  let last = null;
  const playing = (target, timeoutMs = 20000) => until(`playback${target === undefined ? '' : ` near ${target} s`}`, async () => {
    const a = await videoState(page);
    await page.waitForTimeout(120);
    const b = await videoState(page);
    last = b;
    return a && b && !b.error && !b.paused && b.t > a.t && (target === undefined || Math.abs(a.t - target) <= 1) && b;
  }, { timeoutMs, everyMs: 50 }).catch((e) => { e.message += ` (last seen: ${JSON.stringify(last)})`; throw e; });

  const landed = [];
  for (const seeks of PLAYS) {
    // An empty store: every playback downloads from the start.
    await pageStore(page, 'clear');
    await rowAction(page, 'li.entry[data-name="长片.mp4"]', 'play');
    await playing(undefined, 30000);
    for (const [after, target] of seeks) {
      await page.waitForTimeout(after * 1000);
      const before = await videoState(page);
      const complete = (await page.textContent('.player-status')) === '已全部下载';
      // Where playback goes on from after the seek: every position the element is sent to from then on (the user's
      // seek, and any the player makes as a fresh Blob takes over), caught as it is set, and a fresh source that
      // nobody sends anywhere (it plays from 0). Read this way, not from `currentTime` in an event handler, which
      // is later than the landing by as long as a busy page held the event back while the video played on.
      await page.evaluate((to) => {
        const v = document.querySelector('.player video');
        const proto = HTMLMediaElement.prototype;
        const time = Object.getOwnPropertyDescriptor(proto, 'currentTime');
        const src = Object.getOwnPropertyDescriptor(proto, 'src');
        const sent = [];
        let fresh = false;
        Object.defineProperty(v, 'currentTime', { configurable: true, get() { return time.get.call(this); },
          set(t) { fresh = false; sent.push(+Number(t).toFixed(2)); time.set.call(this, t); } });
        Object.defineProperty(v, 'src', { configurable: true, get() { return src.get.call(this); },
          set(url) { if (fresh) sent.push(0); fresh = true; src.set.call(this, url); } });
        window.__landed = null;
        const seeks = [];
        let reached = -1;
        const seeked = () => seeks.push(+v.currentTime.toFixed(2));
        const on = () => {
          if (!seeks.length || v.seeking) return;
          if (!v.paused) reached = Math.max(reached, v.currentTime);
          if (v.paused || v.readyState < 3) return;
          if (fresh) sent.push(0);
          window.__landed = { sent, seeks, reached, now: v.currentTime };
          v.removeEventListener('timeupdate', on);
          v.removeEventListener('seeked', seeked);
          delete v.currentTime;
          delete v.src;
        };
        v.addEventListener('seeked', seeked);
        v.addEventListener('timeupdate', on);
        v.currentTime = to;
      }, target);
      const asked = Date.now();
      const landing = await until(`playback after the seek to ${target} s`, () => page.evaluate(() => window.__landed), { timeoutMs: 20000, everyMs: 50 });
      const ms = Date.now() - asked;
      const seen = `seek to ${target} s: sent to ${JSON.stringify(landing.sent)}, completed seeks read at ${JSON.stringify(landing.seeks)}, played up to ${landing.reached.toFixed(2)} s, now ${landing.now.toFixed(2)} s`;
      // Sent nowhere but near the target or where playback got to since (a fresh Blob resumes where it plays): a
      // snap back is a position near where playback was before the seek.
      assert.ok(landing.sent.every((a) => a >= target - 1 && a <= Math.max(target, landing.reached, landing.now) + 1), seen);
      assert.ok(landing.now >= target - 1, seen);
      // Still there a moment later, playing (a fresh Blob may be loading then): not sent back to where playback was
      // before the seek, nor ahead of where playing on from the target could have got by now.
      await page.waitForTimeout(300);
      const later = await playing();
      const since = (Date.now() - asked) / 1000;
      assert.ok(later.t >= target - 1 && later.t <= target + 1 + since, `seek to ${target} s went on at ${later.t.toFixed(1)} s, ${since.toFixed(1)} s after it was asked`);
      landed.push({ from: +before.t.toFixed(1), to: target, sent: landing.sent, read: landing.seeks[0], ms, held: before.held, complete });
    }
    await page.click('.player-close');
    await page.waitForSelector('.player', { state: 'detached' });
  }
  console.log(`seeks in a ${movie.length}-byte video: ${JSON.stringify(landed)}`);
  assert.deepEqual(landed.filter((s) => s.complete), [], 'every seek came while the video was still arriving');
  await rig.waitLog(/拖动优先插队: 长片\.mp4/);
  assert.deepEqual(problems, []);
});
