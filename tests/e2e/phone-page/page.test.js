// The browser phone page in a real headless Chromium, sized as a phone, against the real host: it joins with the
// host's boot code, lists the computer and a folder, downloads a file (checked by SHA-256) and resumes another,
// uploads files (one into a name conflict, one on from a partial file), creates and deletes a folder; then the
// connection-password prompt and a share link.
//   MIROHOST_BIN=build/mirohost sh tests/e2e/node_suite.sh tests/e2e/phone-page
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');
const { spawnSync } = require('node:child_process');
const { Rig, ask, until, ROOT } = require('../scenarios/helpers');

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

// Chromium's crash handlers may outlive the browser in sessions of their own; they carry the profile's path.
function killLeftovers(profile) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let cmd = '';
    try { cmd = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8'); } catch { continue; }
    if (cmd.includes(profile)) { try { process.kill(Number(entry), 'SIGKILL'); } catch { /* gone */ } }
  }
}

// Without Debian's Chromium there is no browser to drive; a missing package or build is a failure instead, as the
// install script brings both.
const noBrowser = fs.existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;

test('the phone page joins, browses, downloads and uploads', { skip: noBrowser, timeout: 120000 }, async (t) => {
  assert.ok(playwright(), 'no playwright-core: run scripts/install-deps.sh (npm ci in tools/phone-page)');
  assert.ok(fs.existsSync(path.join(PAGE_DIR, 'dist/app.js')), 'the page is not built: run scripts/install-deps.sh');
  const rig = new Rig();
  let context = null;
  let profile = null;
  t.after(async () => {
    if (context) await context.close().catch(() => {});
    if (profile) killLeftovers(profile);
    await rig.stop();
  });

  await rig.startServer();
  const desktop = path.join(rig.home, 'Desktop');
  fs.mkdirSync(desktop, { recursive: true });
  // Several of the host's 256 KiB chunks and a tail, so order and placement matter.
  const big = crypto.randomBytes(3 * 262144 + 12345);
  fs.writeFileSync(path.join(desktop, '视频 合集.bin'), big);
  fs.writeFileSync(path.join(desktop, 'dot.png'), PNG);
  await rig.startHost();
  // Made after the first listing's check, so the listing there stays as it is.
  const resumable = crypto.randomBytes(2 * 262144 + 4321);

  profile = path.join(rig.dir, 'chrome');
  context = await launch(profile, rig);
  const page = context.pages()[0] || await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));

  await t.test('joins with the boot code and becomes the administrator', async () => {
    await page.goto(`${rig.url}/tool`);
    await page.fill('#pair', rig.pairCode);
    await page.fill('#code', rig.bootCode.toLowerCase());
    await page.click('#join-button');
    await page.waitForSelector('#view-browse:not([hidden])', { timeout: 30000 });
    await page.waitForSelector('li.entry[data-name="桌面"]');
    const deviceId = await page.evaluate(() => localStorage.getItem('mirohost.deviceId'));
    assert.match(deviceId, /^web-[0-9a-f]{24}$/);
    const users = await until('the page user in users.json', () => {
      const list = rig.readJson('users.json');
      return list.some((u) => u.deviceId === deviceId) && list;
    });
    assert.equal(users.find((u) => u.deviceId === deviceId).isAdmin, true);
  });

  await t.test('lists a folder with a preview of its image', async () => {
    await page.click('li.entry[data-name="桌面"] button.open');
    await page.waitForSelector('li.entry[data-name="视频 合集.bin"]');
    assert.deepEqual(await page.$$eval('li.entry', (els) => els.map((e) => e.dataset.name)), ['dot.png', '视频 合集.bin']);
    assert.equal(await page.textContent('#crumbs [aria-current="page"]'), '桌面');
    await page.waitForSelector('li.entry[data-name="dot.png"] .icon img[src^="data:image/jpeg;base64,"]', { timeout: 20000 });
  });

  await t.test('downloads a file byte for byte', async () => {
    const [dl] = await Promise.all([
      page.waitForEvent('download', { timeout: 30000 }),
      page.click('li.entry[data-name="视频 合集.bin"] button.dl'),
    ]);
    assert.equal(dl.suggestedFilename(), '视频 合集.bin');
    const saved = path.join(rig.dir, 'saved.bin');
    await dl.saveAs(saved);
    assert.equal(sha256(fs.readFileSync(saved)), sha256(big));
    await rig.waitLog(/发送完成: 视频 合集\.bin/);
  });

  await t.test('resumes a download from the bytes it already holds', async () => {
    fs.writeFileSync(path.join(desktop, '续传.bin'), resumable);
    // As a run cut short would leave it: the first bytes of the file, stored under the page's key for it.
    const held = 300001;
    const entry = 'li.entry[data-name="续传.bin"]';
    await page.click('#refresh-button');
    await page.waitForSelector(entry);
    const filePath = await page.getAttribute(entry, 'data-path');
    await page.evaluate(async ({ key, b64 }) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const db = await new Promise((resolve, reject) => {
        const req = indexedDB.open('mirohost-phone', 1);
        req.onupgradeneeded = () => req.result.createObjectStore('chunks', { keyPath: ['dl', 'pos'] });
        req.onsuccess = () => resolve(req.result);
        req.onerror = () => reject(req.error);
      });
      await new Promise((resolve, reject) => {
        const tx = db.transaction('chunks', 'readwrite');
        tx.objectStore('chunks').put({ dl: key, pos: 0, data: new Blob([bytes]) });
        tx.oncomplete = resolve;
        tx.onerror = () => reject(tx.error);
      });
      db.close();
    }, { key: `|${filePath}|${resumable.length}`, b64: resumable.subarray(0, held).toString('base64') });
    const from = rig.logSize();
    const [dl] = await Promise.all([
      page.waitForEvent('download', { timeout: 30000 }),
      page.click(`${entry} button.dl`),
    ]);
    const saved = path.join(rig.dir, 'resumed.bin');
    await dl.saveAs(saved);
    assert.equal(sha256(fs.readFileSync(saved)), sha256(resumable));
    await rig.waitLog(`续传跳过=${held}B`, { from });
  });

  await t.test('downloads an empty file', async () => {
    fs.writeFileSync(path.join(desktop, '空.txt'), '');
    await page.click('#refresh-button');
    await page.waitForSelector('li.entry[data-name="空.txt"]');
    const [dl] = await Promise.all([
      page.waitForEvent('download', { timeout: 30000 }),
      page.click('li.entry[data-name="空.txt"] button.dl'),
    ]);
    const saved = path.join(rig.dir, 'empty.txt');
    await dl.saveAs(saved);
    assert.equal(fs.statSync(saved).size, 0);
  });

  const upload = crypto.randomBytes(5 * 65536 + 777);
  const src = path.join(rig.dir, 'up', '上传.bin');
  fs.mkdirSync(path.dirname(src));
  fs.writeFileSync(src, upload);

  await t.test('uploads a file into the open folder', async () => {
    await page.setInputFiles('#file-input', src);
    await page.waitForSelector('li.transfer[data-kind="up"][data-state="done"]', { timeout: 30000 });
    assert.equal(sha256(fs.readFileSync(path.join(desktop, '上传.bin'))), sha256(upload));
    await page.waitForSelector('li.entry[data-name="上传.bin"]');
  });

  await t.test('a second upload of the same name asks, and renaming keeps both', async () => {
    await page.click('#transfers-clear');
    await page.setInputFiles('#file-input', src);
    await page.click('.sheet button[data-value="rename"]', { timeout: 15000 });
    const row = await page.waitForSelector('li.transfer[data-kind="up"][data-state="done"]', { timeout: 30000 });
    const text = await row.textContent();
    const m = /保存为 (.+?)）/.exec(text);
    assert.ok(m, `no new name in "${text}"`);
    assert.notEqual(m[1], '上传.bin');
    assert.equal(sha256(fs.readFileSync(path.join(desktop, m[1]))), sha256(upload));
    assert.equal(sha256(fs.readFileSync(path.join(desktop, '上传.bin'))), sha256(upload));
  });

  await t.test('an upload cut short goes on from what the PC holds', async () => {
    const whole = crypto.randomBytes(3 * 65536 + 99);
    const held = 70000;
    const again = path.join(rig.dir, 'up', '断点.bin');
    fs.writeFileSync(again, whole);
    fs.writeFileSync(path.join(desktop, '断点.bin.p2p.part'), whole.subarray(0, held));
    const from = rig.logSize();
    await page.click('#transfers-clear');
    await page.setInputFiles('#file-input', again);
    await page.waitForSelector('li.transfer[data-kind="up"][data-state="done"]', { timeout: 30000 });
    assert.equal(sha256(fs.readFileSync(path.join(desktop, '断点.bin'))), sha256(whole));
    await rig.waitLog(`发送accept: 断点.bin offset=${held}`, { from });
  });

  await t.test('creates a folder and deletes it', async () => {
    await page.click('#mkdir-button');
    await page.fill('#mkdir-name', '新文件夹');
    await page.click('.sheet button[data-value="yes"]');
    await page.waitForSelector('li.entry[data-name="新文件夹"][data-type="directory"]');
    assert.ok(fs.statSync(path.join(desktop, '新文件夹')).isDirectory());
    await page.click('li.entry[data-name="新文件夹"] button.del');
    await page.click('.sheet button[data-value="yes"]');
    await page.waitForSelector('li.entry[data-name="新文件夹"]', { state: 'detached' });
    assert.equal(fs.existsSync(path.join(desktop, '新文件夹')), false);
  });

  assert.deepEqual(problems, []);
});

test('a device with a connection password is asked for it, refused when wrong, let in when right', { skip: noBrowser, timeout: 90000 }, async (t) => {
  const rig = new Rig();
  let context = null;
  let profile = null;
  t.after(async () => {
    if (context) await context.close().catch(() => {});
    if (profile) killLeftovers(profile);
    await rig.stop();
  });
  const deviceId = 'web-00112233445566778899aabb';
  const salt = '12345678';
  // The administrator: the host keeps no plain user across starts.
  const user = { deviceId, name: '浏览器', phone: '', isAdmin: true, shareOnly: false,
    passwordHash: `${salt}:${sha256(Buffer.from(`${salt}:秘密123`))}`, pendingReset: false, remark: '', joinedAt: 1 };
  await rig.startServer();
  fs.mkdirSync(path.join(rig.home, 'Desktop'), { recursive: true });
  await rig.startHost({ files: {
    'Documents/mirohost_logs/admin.json': JSON.stringify({ adminDeviceId: deviceId, grantedDevices: [deviceId] }),
    'Documents/mirohost_logs/users.json': JSON.stringify([user]),
  }, waitRegistered: false });
  // With an administrator there is no boot code to wait for: the pairing code is enough.
  const pairCode = await until('the host to register', async () => {
    const h = (await rig.state()).hosts[0];
    return h && h.online && h.pairCode;
  }, { timeoutMs: 20000 });

  profile = path.join(rig.dir, 'chrome');
  context = await launch(profile, rig);
  const page = context.pages()[0] || await context.newPage();
  await page.goto(`${rig.url}/tool?p=${pairCode}`);
  // The page keeps its device id across visits; this one is the device the host knows.
  await page.evaluate((id) => localStorage.setItem('mirohost.deviceId', id), deviceId);
  await page.reload();
  assert.equal(await page.inputValue('#pair'), pairCode);

  await page.click('#join-button');
  await page.waitForSelector('#view-password:not([hidden])', { timeout: 30000 });
  await page.fill('#password', 'wrong-one');
  await page.click('#password-form button[type="submit"]');
  await page.waitForFunction(() => document.getElementById('status').textContent === '连接密码错误');
  // The host sends the wrong guess away: the page is back at its join form.
  await page.waitForSelector('#view-join:not([hidden])', { timeout: 15000 });

  await page.click('#join-button');
  await page.waitForSelector('#view-password:not([hidden])', { timeout: 30000 });
  await page.fill('#password', '秘密123');
  await page.click('#password-form button[type="submit"]');
  await page.waitForSelector('li.entry[data-name="桌面"]');
  await rig.waitLog(`连接密码校验失败: 浏览器 (${deviceId})`);
});

test('a share link opens the shared folder with its permissions only', { skip: noBrowser, timeout: 90000 }, async (t) => {
  const rig = new Rig();
  let context = null;
  let profile = null;
  t.after(async () => {
    if (context) await context.close().catch(() => {});
    if (profile) killLeftovers(profile);
    await rig.stop();
  });
  await rig.startServer();
  await rig.startHost();
  const folder = path.join(rig.dir, 'shared', '假期');
  fs.mkdirSync(path.join(folder, '第一天'), { recursive: true });
  const photo = crypto.randomBytes(100000);
  fs.writeFileSync(path.join(folder, '海边.jpg.bin'), photo);
  const admin = await rig.phone({ deviceId: 'dev-admin', name: 'Admin', activationCode: rig.bootCode });
  const made = await ask(admin, { type: 'user:create-share', folder, perms: ['download'] }, 'user:share-result');
  assert.equal(made.ok, true, JSON.stringify(made));

  profile = path.join(rig.dir, 'chrome');
  context = await launch(profile, rig);
  const page = context.pages()[0] || await context.newPage();
  // The link joins by itself: the pairing code and the share token are all it needs.
  await page.goto(`${rig.url}/tool?p=${rig.pairCode}&s=${made.share.token}`);
  await page.waitForSelector('li.entry[data-name="海边.jpg.bin"]', { timeout: 30000 });
  assert.deepEqual(await page.$$eval('li.entry', (els) => els.map((e) => [e.dataset.name, e.dataset.type])),
    [['第一天', 'directory'], ['海边.jpg.bin', 'file']]);
  // Download only: no upload, no new folder, no delete.
  assert.equal(await page.isVisible('#upload-button'), false);
  assert.equal(await page.isVisible('#mkdir-button'), false);
  assert.equal(await page.$$eval('li.entry button.del', (els) => els.length), 0);
  const [dl] = await Promise.all([
    page.waitForEvent('download', { timeout: 30000 }),
    page.click('li.entry[data-name="海边.jpg.bin"] button.dl'),
  ]);
  const saved = path.join(rig.dir, 'shared.bin');
  await dl.saveAs(saved);
  assert.equal(sha256(fs.readFileSync(saved)), sha256(photo));
  await page.click('li.entry[data-name="第一天"] button.open');
  await page.waitForSelector('#crumbs [aria-current="page"]:text("第一天")');
  assert.equal(await page.textContent('#crumbs button'), '假期');
  await page.waitForSelector('#empty:not([hidden])');
});

// A video of `seconds` with sound, its moov box at the end as most recordings have it (Debian's ffmpeg, which the
// install script brings).
function makeVideo(file, seconds, bitrate = '3M') {
  const r = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100', '-t', String(seconds), '-c:v', 'libx264',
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

// The video element's state, for waiting on.
const videoState = (page) => page.evaluate(() => {
  const v = document.querySelector('.player video');
  const track = document.querySelector('.player-track');
  return v && { t: v.currentTime, paused: v.paused, error: v.error && v.error.message, duration: v.duration,
    held: Number(track && track.dataset.held || 0), status: document.querySelector('.player-status').textContent,
    mode: document.querySelector('.player').dataset.mode };
});

test('videos play while they arrive and seek; the wall, shares with their QR code, users and power for the administrator', { skip: noBrowser, timeout: 170000 }, async (t) => {
  const rig = new Rig();
  let context = null;
  let profile = null;
  t.after(async () => {
    if (context) await context.close().catch(() => {});
    if (profile) killLeftovers(profile);
    await rig.stop();
  });
  await rig.startServer();
  const desktop = path.join(rig.home, 'Desktop');
  const library = path.join(rig.dir, 'library');
  fs.mkdirSync(desktop, { recursive: true });
  fs.mkdirSync(library, { recursive: true });
  const movie = makeVideo(path.join(desktop, '旅行.mp4'), 60);
  fs.copyFileSync(path.join(desktop, '旅行.mp4'), path.join(library, 'Big.Trip.2021.1080p.mp4'));
  makeVideo(path.join(library, 'Show.S01E02.mp4'), 4, '300k');
  makeVideo(path.join(library, 'VID_20240101_120000.mp4'), 3, '300k');
  await rig.startHost({ files: {
    'Documents/mirohost_wall/wall_config.json': JSON.stringify({ roots: [library], phoneVisible: true }),
  } });

  profile = path.join(rig.dir, 'chrome');
  context = await launch(profile, rig);
  const page = context.pages()[0] || await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  if (process.env.E2E_CONSOLE) page.on('console', (m) => console.log(`console ${m.type()}: ${m.text()}`));
  await page.goto(`${rig.url}/tool${process.env.E2E_CONSOLE ? '?debug=1' : ''}`);
  await shot(page, 'join');
  await page.fill('#pair', rig.pairCode);
  await page.fill('#code', rig.bootCode);
  await page.click('#join-button');
  await page.waitForSelector('li.entry[data-name="桌面"]', { timeout: 30000 });
  await page.click('li.entry[data-name="桌面"] button.open');
  await page.waitForSelector('li.entry[data-name="旅行.mp4"] button.play');
  await shot(page, 'folders');

  await t.test('an MP4 plays while it downloads over the channel, and a seek jumps ahead of the download', async () => {
    const from = rig.logSize();
    await page.click('li.entry[data-name="旅行.mp4"] button.play');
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

  await t.test('the administrator shares a folder and gets its link as a QR code, and manages users', async () => {
    const other = await rig.phone({ deviceId: 'dev-other', name: '小明的手机' });
    await page.click('#tab-admin');
    await page.waitForSelector('#user-list li[data-device="dev-other"]');
    await shot(page, 'admin-users');

    await page.click('#admin-tabs [data-section="shares"]');
    await page.click('#share-new');
    await page.fill('#share-folder', desktop);
    await page.check('.sheet input[data-perm="upload"]');
    await page.click('.sheet button[data-value="yes"]');
    await page.waitForSelector('.sheet img.qr');
    const shares = rig.readJson('shares.json');
    assert.equal(shares.length, 1);
    assert.deepEqual(shares[0].perms, ['download', 'upload']);
    assert.equal(await page.textContent('#share-link'), `${rig.url}/tool?p=${rig.pairCode}&s=${shares[0].token}`);
    const qr = await page.$eval('.sheet img.qr', (img) => ({ w: img.naturalWidth, src: img.src.slice(0, 30), shown: img.getBoundingClientRect().width }));
    assert.match(qr.src, /^data:image\/svg\+xml/);
    assert.ok(qr.shown >= 150, `QR shown ${qr.shown} px wide`);
    await shot(page, 'admin-share-qr');
    await page.click('.sheet button[data-value="ok"]');
    // The permissions change from the list.
    await page.uncheck(`#share-list li[data-token="${shares[0].token}"] input[data-perm="upload"]`);
    await until('the permissions in shares.json', () => rig.readJson('shares.json')[0].perms.join() === 'download');

    await page.click('#admin-tabs [data-section="users"]');
    await page.click('#user-list li[data-device="dev-other"] button.remove');
    await page.click('.sheet button[data-value="yes"]');
    await page.waitForSelector('#user-list li[data-device="dev-other"]', { state: 'detached' });
    assert.ok(Object.keys(rig.readJson('removed-devices.json')).includes('dev-other'));
    void other;
  });

  await t.test('a power order shows the PC\'s replies', async () => {
    await page.click('#admin-tabs [data-section="power"]');
    await page.click('#power-reboot');
    await page.click('.sheet button[data-value="yes"]');
    await page.waitForSelector('#power-log li[data-kind="ok"]:has-text("将在 15 秒后重启")');
    // The stand-in power tools fail: the PC's second answer says so once the 15 seconds are over.
    await page.waitForSelector('#power-log li[data-kind="error"]:has-text("执行失败（退出码 1），可能权限不足")', { timeout: 30000 });
    await page.click('#power-cancel');
    await page.waitForSelector('#power-log li[data-kind="ok"]:has-text("已取消关机/重启")');
    await shot(page, 'power');
  });

  await t.test('the page joins again by itself after the server went away', async () => {
    await page.click('#tab-files');
    await rig.stopServer();
    await page.waitForSelector('#offline-banner:not([hidden])', { timeout: 15000 });
    await rig.startServer();
    await page.waitForSelector('#offline-banner', { state: 'hidden', timeout: 60000 });
    await page.waitForSelector('li.entry[data-name="旅行.mp4"]', { timeout: 20000 });
    assert.equal(await page.textContent('#crumbs [aria-current="page"]'), '桌面');
    await rig.waitLog(/浏览器端诊断: .*channel closed/, { timeoutMs: 15000 });
  });

  assert.deepEqual(problems, []);
});

test('download throughput of the page against a node phone on the same channel', { skip: noBrowser, timeout: 170000 }, async (t) => {
  const rig = new Rig();
  let context = null;
  let profile = null;
  t.after(async () => {
    if (context) await context.close().catch(() => {});
    if (profile) killLeftovers(profile);
    await rig.stop();
  });
  await rig.startServer();
  const desktop = path.join(rig.home, 'Desktop');
  fs.mkdirSync(desktop, { recursive: true });
  // 64 MiB, mostly a hole with a random MiB every 8 MiB: cheap to make, and no stage compresses anyway.
  const file = path.join(desktop, 'big.bin');
  const fd = fs.openSync(file, 'w');
  fs.ftruncateSync(fd, 64 << 20);
  for (let at = 0; at < 64 << 20; at += 8 << 20) fs.writeSync(fd, crypto.randomBytes(1 << 20), 0, 1 << 20, at);
  fs.closeSync(fd);
  const want = sha256(fs.readFileSync(file));
  await rig.startHost();
  // The node phone is the administrator and downloads by path; the page comes by a share link of the folder.
  const phone = await rig.phone({ deviceId: 'dev-node', name: 'node', activationCode: rig.bootCode });
  const made = await ask(phone, { type: 'user:create-share', folder: desktop, perms: ['download'] }, 'user:share-result');
  assert.equal(made.ok, true, JSON.stringify(made));

  profile = path.join(rig.dir, 'chrome');
  context = await launch(profile, rig);
  const page = context.pages()[0] || await context.newPage();
  await page.goto(`${rig.url}/tool?p=${rig.pairCode}&s=${made.share.token}`);
  await page.waitForSelector('li.entry[data-name="big.bin"]', { timeout: 30000 });
  const [dl] = await Promise.all([
    page.waitForEvent('download', { timeout: 120000 }),
    page.click('li.entry[data-name="big.bin"] button.dl'),
  ]);
  const saved = path.join(rig.dir, 'page.bin');
  await dl.saveAs(saved);
  assert.equal(sha256(fs.readFileSync(saved)), want);
  fs.rmSync(saved);
  // Timed by the page from the first byte to the file being whole in IndexedDB.
  const pageSeconds = Number(await page.getAttribute('li.transfer[data-state="done"]', 'data-seconds'));
  await shot(page, 'download-done');
  await context.close();
  context = null;

  const dest = path.join(rig.dir, 'node.bin');
  const started = process.hrtime.bigint();
  let first = 0n;
  const r = await phone.download(file, dest, { onChunk: () => { if (!first) first = process.hrtime.bigint(); }, timeoutMs: 60000 });
  const nodeSeconds = Number(process.hrtime.bigint() - (first || started)) / 1e9;
  assert.equal(r.ok, true, JSON.stringify(r.ack));
  assert.equal(sha256(fs.readFileSync(dest)), want);
  const mb = (64 << 20) / 1e6;
  console.log(`download 64 MiB host -> page (Chromium, IndexedDB): ${(mb / pageSeconds).toFixed(1)} MB/s in ${pageSeconds.toFixed(2)} s`);
  console.log(`download 64 MiB host -> node phone (phone-sim, same channel protocol): ${(mb / nodeSeconds).toFixed(1)} MB/s in ${nodeSeconds.toFixed(2)} s`);
  assert.ok(pageSeconds > 0);
});

// Debian's stock Firefox ESR, driven over WebDriver BiDi (./bidi.js), as a second browser engine for the page.
const FIREFOX = process.env.FIREFOX || '/usr/bin/firefox-esr';
const noFirefox = fs.existsSync(FIREFOX) ? false : `no Firefox at ${FIREFOX} (scripts/install-deps.sh --firefox)`;

test('in Firefox the page joins, lists, downloads and plays a video while it arrives', { skip: noFirefox, timeout: 120000 }, async (t) => {
  const { Firefox } = require('./bidi');
  const rig = new Rig();
  let ff = null;
  t.after(async () => {
    if (ff) await ff.close();
    await rig.stop();
  });
  await rig.startServer();
  const desktop = path.join(rig.home, 'Desktop');
  fs.mkdirSync(desktop, { recursive: true });
  const data = crypto.randomBytes(3 * 262144 + 999);
  fs.writeFileSync(path.join(desktop, 'data.bin'), data);
  makeVideo(path.join(desktop, 'clip.mp4'), 20);
  await rig.startHost();

  const downloads = path.join(rig.dir, 'ff-downloads');
  ff = await Firefox.launch({ executable: FIREFOX, profile: path.join(rig.dir, 'ff-profile'), home: path.join(rig.dir, 'ff-home'), downloads, pageDir: PAGE_DIR });
  await ff.goto(`${rig.url}/tool`, { width: 390, height: 844 });
  const has = (sel) => ff.eval((s) => !!document.querySelector(s), sel);
  const click = (sel) => ff.eval((s) => { document.querySelector(s).click(); return true; }, sel);
  await ff.eval(({ pair, code }) => {
    document.getElementById('pair').value = pair;
    document.getElementById('code').value = code;
    document.getElementById('join-button').click();
    return true;
  }, { pair: rig.pairCode, code: rig.bootCode });
  await until('the computer in Firefox', () => has('li.entry[data-name="桌面"]'), { timeoutMs: 30000, everyMs: 300 });
  await click('li.entry[data-name="桌面"] button.open');
  await until('the folder in Firefox', () => has('li.entry[data-name="data.bin"] button.dl'), { everyMs: 300 });

  await click('li.entry[data-name="data.bin"] button.dl');
  const saved = path.join(downloads, 'data.bin');
  await until('the download in Firefox\'s folder', () => fs.existsSync(saved) && fs.statSync(saved).size === data.length
    && !fs.readdirSync(downloads).some((f) => f.endsWith('.part')), { timeoutMs: 30000, everyMs: 300 });
  assert.equal(sha256(fs.readFileSync(saved)), sha256(data));

  await click('li.entry[data-name="clip.mp4"] button.play');
  const state = await until('the video to play in Firefox', async () => {
    const s = await ff.eval(() => {
      const v = document.querySelector('.player video');
      return v && { t: v.currentTime, error: v.error && v.error.message, mode: document.querySelector('.player').dataset.mode };
    });
    return s && s.t > 1 && !s.error && s;
  }, { timeoutMs: 40000, everyMs: 500 });
  assert.equal(state.mode, 'channel');
  if (SHOTS) await ff.screenshot(path.join(SHOTS, 'phone-firefox-video.png'));
});
