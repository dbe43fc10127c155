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
      // Where playback goes on from after the seek, seen by the page itself (polling from here would lag behind a
      // busy machine): every seek the element completes until it plays again. The first is where the user's seek
      // landed; a later one (a fresh Blob taking over) may only stay near it or near where playback has got to since.
      // A snap back is a seek completed at the old position.
      await page.evaluate((to) => {
        const v = document.querySelector('.player video');
        window.__landed = null;
        const seeks = [];
        let reached = -1;
        // A busy page runs the event late while the video plays on: how late it ran is how far playback may
        // have gone meanwhile. The event's own time stamp only counts from when the element learnt the seek was
        // done; the media pipeline plays on before that whenever the page's thread is held up, so the longest
        // time the thread stood still since the seek was asked counts too (a beat every 20 ms that came late).
        let beat = performance.now();
        let stood = 0;
        const beats = setInterval(() => { const now = performance.now(); stood = Math.max(stood, now - beat - 20); beat = now; }, 20);
        const seeked = (e) => {
          const now = performance.now();
          const held = Math.max(stood, now - beat - 20, now - e.timeStamp);
          seeks.push({ at: +v.currentTime.toFixed(2), late: +Math.max(0, held / 1000).toFixed(2) });
        };
        const on = () => {
          if (!seeks.length || v.seeking) return;
          if (!v.paused) reached = Math.max(reached, v.currentTime);
          if (v.paused || v.readyState < 3) return;
          clearInterval(beats);
          window.__landed = { seeks, reached, now: v.currentTime };
          v.removeEventListener('timeupdate', on);
          v.removeEventListener('seeked', seeked);
        };
        v.addEventListener('seeked', seeked);
        v.addEventListener('timeupdate', on);
        v.currentTime = to;
      }, target);
      const asked = Date.now();
      const landing = await until(`playback after the seek to ${target} s`, () => page.evaluate(() => window.__landed), { timeoutMs: 20000, everyMs: 50 });
      const ms = Date.now() - asked;
      const { at } = landing.seeks[0];
      const seen = `seek to ${target} s: completed seeks ${JSON.stringify(landing.seeks)}, played up to ${landing.reached.toFixed(2)} s, now ${landing.now.toFixed(2)} s`;
      assert.ok(at >= target - 1 && at <= target + 1 + landing.seeks[0].late, seen);
      assert.ok(landing.seeks.every((s) => s.at >= target - 1 && s.at <= Math.max(target, landing.reached) + 1 + s.late), seen);
      // Playing on from there (a late event may have read a moment later than the frame shown next).
      assert.ok(landing.now >= target - 1, seen);
      // Still there a moment later, playing (a fresh Blob may be loading then): not sent back to where playback was
      // before the seek.
      await page.waitForTimeout(300);
      const later = await playing();
      assert.ok(later.t >= target - 1 && later.t <= target + 4, `seek to ${target} s went on at ${later.t.toFixed(1)} s`);
      landed.push({ from: +before.t.toFixed(1), to: target, at, late: landing.seeks[0].late, ms, held: before.held, complete });
    }
    await page.click('.player-close');
    await page.waitForSelector('.player', { state: 'detached' });
  }
  console.log(`seeks in a ${movie.length}-byte video: ${JSON.stringify(landed)}`);
  assert.deepEqual(landed.filter((s) => s.complete), [], 'every seek came while the video was still arriving');
  await rig.waitLog(/拖动优先插队: 长片\.mp4/);
  assert.deepEqual(problems, []);
});
