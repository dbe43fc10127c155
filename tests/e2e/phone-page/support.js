// What the phone page's browser tests share: Debian's Chromium sized as a phone (playwright-core), test videos
// made with Debian's ffmpeg, screenshots for the documentation, and joining as the administrator.
'use strict';
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');
const { spawnSync } = require('node:child_process');
const { Rig, ROOT } = require('../scenarios/helpers');

const CHROMIUM = process.env.CHROMIUM || '/usr/lib/chromium/chromium';
const PAGE_DIR = path.join(ROOT, 'tools/phone-page');

function playwright() {
  try { return createRequire(path.join(PAGE_DIR, 'package.json'))('playwright-core'); } catch { return null; }
}
const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
// A 1×1 PNG: enough for the host to make a preview of.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC', 'base64');

// Chromium sized as a phone, in a profile of its own under the test's folder.
function launch(profile, rig) {
  const { chromium } = playwright();
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns'],
    env: { ...process.env, HOME: path.join(rig.dir, `${path.basename(profile)}-home`) },
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    locale: 'zh-CN',
    acceptDownloads: true,
  });
}

// A browser's helper processes (Chromium's crash handlers, Firefox's content processes) may outlive it in sessions of
// their own; they carry the profile's path.
function killLeftovers(profile) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let cmd = '';
    try { cmd = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8'); } catch { continue; }
    if (cmd.includes(profile)) { try { process.kill(Number(entry), 'SIGKILL'); } catch { /* gone */ } }
  }
}

// A rig for one test, with the phone-sized Chromium opened when the test asks for it. The test's end closes the
// browser, ends the helper processes it left behind and stops the rig, however the test ended.
function pageRig(t) {
  const rig = new Rig();
  let context = null;
  let profile = null;
  const closeBrowser = async () => {
    if (context) await context.close().catch(() => {});
    context = null;
  };
  t.after(async () => {
    await closeBrowser();
    if (profile) killLeftovers(profile);
    await rig.stop();
  });
  const openPage = async () => {
    profile = path.join(rig.dir, 'chrome');
    context = await launch(profile, rig);
    return context.pages()[0] || await context.newPage();
  };
  return { rig, openPage, closeBrowser };
}

// Without Debian's Chromium there is no browser to drive; a missing package or build is a failure instead, as the
// install script brings both.
const noBrowser = fs.existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;
// A video of `seconds` with sound, its moov box at the end as most recordings have it (Debian's ffmpeg, which the
// install script brings). `noise` keeps the encoder from compressing the test pattern below the bitrate asked for.
function makeVideo(file, seconds, bitrate = '3M', { noise = false } = {}) {
  const r = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${noise ? '480x270' : '320x240'}:rate=25`,
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100', '-t', String(seconds), ...(noise ? ['-vf', 'noise=alls=20:allf=t'] : []), '-c:v', 'libx264',
    '-preset', 'ultrafast', '-b:v', bitrate, '-g', '25', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '64k', file],
  { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, `ffmpeg: ${r.error || r.stderr}`);
  const bytes = fs.readFileSync(file);
  // The host puts the moov box first only when it is in the last two thirds: it must be, for the test to mean it.
  assert.ok(bytes.lastIndexOf(Buffer.from('moov')) > bytes.length / 2, 'moov box at the end');
  return bytes;
}

// Screenshots of the main views for the documentation, taken when E2E_SCREENSHOTS names a folder.
const SHOTS = process.env.E2E_SCREENSHOTS ? path.resolve(process.env.E2E_SCREENSHOTS) : '';
async function shot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `phone-${name}.png`) });
}

// Runs one action of a row ("play", "dl", "del") through its "⋯" menu.
async function rowAction(page, row, act) {
  await page.click(`${row} button.more`);
  await page.click(`.action-sheet button[data-act="${act}"]`);
}

// The page's download store, IndexedDB's chunk records and the files of its private file system: 'clear' empties
// it, 'count' gives how many records and files it holds, 'files' what the files' ranges records say.
function pageStore(page, op) {
  return page.evaluate(async (what) => {
    const idb = await new Promise((resolve, reject) => {
      const req = indexedDB.open('mirohost-phone', 1);
      req.onupgradeneeded = () => req.result.createObjectStore('chunks', { keyPath: ['dl', 'pos'] });
      req.onsuccess = () => {
        const tx = req.result.transaction('chunks', what === 'clear' ? 'readwrite' : 'readonly');
        const r = what === 'clear' ? tx.objectStore('chunks').clear() : tx.objectStore('chunks').count();
        tx.oncomplete = () => { req.result.close(); resolve(what === 'clear' ? 0 : r.result); };
        tx.onerror = () => reject(tx.error);
      };
      req.onerror = () => reject(req.error);
    });
    const records = [];
    let files = 0;
    let dir = null;
    try { dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('downloads'); } catch { /* none yet */ }
    if (dir) {
      for await (const [name, handle] of dir.entries()) {
        if (what === 'clear') { await dir.removeEntry(name); continue; }
        files += 1;
        if (name.endsWith('.json')) records.push(JSON.parse(await (await handle.getFile()).text()));
      }
    }
    if (what === 'files') return records;
    return what === 'clear' ? null : idb + files;
  }, op);
}

// The video element's state, for waiting on.
const videoState = (page) => page.evaluate(() => {
  const v = document.querySelector('.player video');
  const track = document.querySelector('.player-track');
  return v && { t: v.currentTime, paused: v.paused, error: v.error && v.error.message, duration: v.duration,
    held: Number(track && track.dataset.held || 0), status: document.querySelector('.player-status').textContent,
    mode: document.querySelector('.player').dataset.mode };
});

// Opens the page and joins with the host's boot code: the page is then the administrator, at the computer's root.
async function joinAsAdmin(page, rig, { query = '' } = {}) {
  await page.goto(`${rig.url}/tool${query}`);
  await shot(page, 'join');
  await page.fill('#pair', rig.pairCode);
  await page.fill('#code', rig.bootCode);
  await page.click('#join-button');
  try {
    await page.waitForSelector('li.entry[data-name="桌面"]', { timeout: 30000 });
  } catch (e) {
    // What the page and the host were doing, for a join that never got through.
    const shown = await page.evaluate(() => document.body.innerText.slice(0, 600)).catch(() => '?');
    e.message += `\n--- page ---\n${shown}\n--- host log tail ---\n${rig.tail(20)}`;
    throw e;
  }
  // The first join asks for the phone's name; the browser's own one will do here.
  if (await page.isVisible('#name-card')) await page.click('#name-skip');
}

// The page's console on the test's output when E2E_CONSOLE=1 (the page then also logs its diagnostics there).
function watchConsole(page) {
  if (process.env.E2E_CONSOLE !== '1') return '';
  page.on('console', (m) => console.log(`console ${m.type()}: ${m.text()}`));
  return '?debug=1';
}

module.exports = { pageStore, rowAction, CHROMIUM, PAGE_DIR, playwright, sha256, PNG, launch, killLeftovers, pageRig, noBrowser, makeVideo, SHOTS, shot, videoState, joinAsAdmin, watchConsole };
