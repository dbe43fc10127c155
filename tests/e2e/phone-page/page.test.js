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
const { ask, until } = require('../scenarios/helpers');
const { PAGE_DIR, playwright, sha256, PNG, noBrowser, pageRig, rowAction } = require('./support');

const LONG = '二〇二六年度部门工作总结与明年计划汇报材料（财务部门最终确认版本第三次修改稿）.pdf';

test('the phone page joins, browses, downloads and uploads', { skip: noBrowser, timeout: 120000 }, async (t) => {
  assert.ok(playwright(), 'no playwright-core: run scripts/install-deps.sh (npm ci in tools/phone-page)');
  assert.ok(fs.existsSync(path.join(PAGE_DIR, 'dist/app.js')), 'the page is not built: run scripts/install-deps.sh');
  const { rig, openPage } = pageRig(t);

  await rig.startServer();
  const desktop = path.join(rig.home, 'Desktop');
  fs.mkdirSync(desktop, { recursive: true });
  // Several of the host's 256 KiB chunks and a tail, so order and placement matter.
  const big = crypto.randomBytes(3 * 262144 + 12345);
  fs.writeFileSync(path.join(desktop, '视频 合集.bin'), big);
  fs.writeFileSync(path.join(desktop, 'dot.png'), PNG);
  fs.writeFileSync(path.join(desktop, LONG), 'report');
  await rig.startHost();
  // Made after the first listing's check, so the listing there stays as it is.
  const resumable = crypto.randomBytes(2 * 262144 + 4321);

  const page = await openPage();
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
    // It can be added to a home screen: its manifest and icons load under the page's own policy.
    const installable = await page.evaluate(async () => {
      const manifest = await (await fetch(document.querySelector('link[rel="manifest"]').href)).json();
      const sizes = await Promise.all(manifest.icons.map((i) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth);
        img.onerror = () => resolve(0);
        img.src = i.src;
      })));
      return { display: manifest.display, sizes, favicon: document.querySelector('link[rel="icon"]').getAttribute('href') };
    });
    // The SVG icon has no size of its own: it only has to load.
    installable.sizes[0] = installable.sizes[0] > 0;
    assert.deepEqual(installable, { display: 'standalone', sizes: [true, 192, 512], favicon: '/tool/icon.svg' });
  });

  await t.test('lists a folder with a preview of its image', async () => {
    await page.click('li.entry[data-name="桌面"] button.open');
    await page.waitForSelector('li.entry[data-name="视频 合集.bin"]');
    assert.deepEqual(await page.$$eval('li.entry', (els) => els.map((e) => e.dataset.name)).then((n) => n.filter((x) => x !== LONG)), ['dot.png', '视频 合集.bin']);
    // A name too long for the row loses characters from its middle: its end and extension stay in view.
    const long = await page.$eval(`li.entry[data-name="${LONG}"] .name`, (el) => {
      const head = el.querySelector('.nm-head');
      const tail = el.querySelector('.nm-tail');
      const row = el.closest('button').getBoundingClientRect();
      const t = tail.getBoundingClientRect();
      return { text: el.textContent, title: el.title, cut: head.scrollWidth > head.clientWidth, tail: tail.textContent,
        tailShown: t.width > 0 && t.left >= row.left && t.right <= row.right, ellipsis: getComputedStyle(head).textOverflow };
    });
    assert.deepEqual(long, { text: LONG, title: LONG, cut: true, tail: '三次修改稿）.pdf', tailShown: true, ellipsis: 'ellipsis' });
    assert.equal(await page.textContent('#crumbs [aria-current="page"]'), '桌面');
    await page.waitForSelector('li.entry[data-name="dot.png"] .icon img[src^="data:image/jpeg;base64,"]', { timeout: 20000 });
  });

  await t.test('downloads a file byte for byte', async () => {
    const [dl] = await Promise.all([
      page.waitForEvent('download', { timeout: 30000 }),
      rowAction(page, 'li.entry[data-name="视频 合集.bin"]', 'dl'),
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
      rowAction(page, entry, 'dl'),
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
      rowAction(page, 'li.entry[data-name="空.txt"]', 'dl'),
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
    await rowAction(page, 'li.entry[data-name="新文件夹"]', 'del');
    await page.click('.sheet button[data-value="yes"]');
    await page.waitForSelector('li.entry[data-name="新文件夹"]', { state: 'detached' });
    assert.equal(fs.existsSync(path.join(desktop, '新文件夹')), false);
  });

  assert.deepEqual(problems, []);
});

test('a device with a connection password is asked for it, refused when wrong, let in when right', { skip: noBrowser, timeout: 90000 }, async (t) => {
  const { rig, openPage } = pageRig(t);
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

  const page = await openPage();
  await page.goto(`${rig.url}/tool?p=${pairCode}`);
  // The page keeps its device id across visits; this one is the device the host knows.
  await page.evaluate((id) => localStorage.setItem('mirohost.deviceId', id), deviceId);
  await page.reload();
  assert.equal(await page.inputValue('#pair'), pairCode);

  await page.click('#join-button');
  await page.waitForSelector('#view-password:not([hidden])', { timeout: 30000 });
  await page.fill('#password', 'wrong-one');
  await page.click('#password-form button[type="submit"]');
  await page.waitForFunction(() => document.getElementById('password-error').textContent === '连接密码错误');
  // The host sends the wrong guess away; the page joins again by itself and asks once more.
  // The page names itself by its browser and system now, no longer "浏览器".
  await rig.waitLog(`连接密码校验失败: Chrome · Linux (${deviceId})`);
  await rig.waitLog('手机端加入: ', { from: rig.logSize(), timeoutMs: 20000 });
  await page.waitForSelector('#view-password:not([hidden])', { timeout: 30000 });
  await page.fill('#password', '秘密123');
  await page.click('#password-form button[type="submit"]');
  await page.waitForSelector('li.entry[data-name="桌面"]');
});

test('a share link opens the shared folder with its permissions only', { skip: noBrowser, timeout: 90000 }, async (t) => {
  const { rig, openPage } = pageRig(t);
  await rig.startServer();
  await rig.startHost();
  const folder = path.join(rig.dir, 'shared', '假期');
  fs.mkdirSync(path.join(folder, '第一天'), { recursive: true });
  const photo = crypto.randomBytes(100000);
  fs.writeFileSync(path.join(folder, '海边.jpg.bin'), photo);
  const admin = await rig.phone({ deviceId: 'dev-admin', name: 'Admin', activationCode: rig.bootCode });
  const made = await ask(admin, { type: 'user:create-share', folder, perms: ['download'] }, 'user:share-result');
  assert.equal(made.ok, true, JSON.stringify(made));

  const page = await openPage();
  // The link joins by itself: the pairing code and the share token are all it needs.
  await page.goto(`${rig.url}/tool?p=${rig.pairCode}&s=${made.share.token}`);
  await page.waitForSelector('li.entry[data-name="海边.jpg.bin"]', { timeout: 30000 });
  assert.deepEqual(await page.$$eval('li.entry', (els) => els.map((e) => [e.dataset.name, e.dataset.type])),
    [['第一天', 'directory'], ['海边.jpg.bin', 'file']]);
  // Download only: no upload, no new folder, no delete.
  assert.equal(await page.isVisible('#upload-button'), false);
  assert.equal(await page.isVisible('#mkdir-button'), false);
  // A folder offers nothing but opening; a file only its download.
  assert.equal(await page.$$eval('li.entry[data-name="第一天"] button.more', (els) => els.length), 0);
  await page.click('li.entry[data-name="海边.jpg.bin"] button.more');
  assert.deepEqual(await page.$$eval('.action-sheet button', (els) => els.map((e) => e.dataset.act)), ['dl', '']);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.action-sheet', { state: 'detached' });
  const [dl] = await Promise.all([
    page.waitForEvent('download', { timeout: 30000 }),
    rowAction(page, 'li.entry[data-name="海边.jpg.bin"]', 'dl'),
  ]);
  const saved = path.join(rig.dir, 'shared.bin');
  await dl.saveAs(saved);
  assert.equal(sha256(fs.readFileSync(saved)), sha256(photo));
  await page.click('li.entry[data-name="第一天"] button.open');
  await page.waitForSelector('#crumbs [aria-current="page"]:text("第一天")');
  assert.equal(await page.textContent('#crumbs button'), '假期');
  await page.waitForSelector('#empty:not([hidden])');
});
