// Coming to the phone page and coming back to it, in headless Chromium sized as a phone, against the real host: the
// link of a pairing code and a 激活码 joins by itself as the administrator and asks once for the phone's name; a
// reload in the middle of a download joins again by itself, goes back to the folder and finishes the download from
// the bytes the page holds; a second tab of the same browser stays out; a device the PC removed is forgotten; links
// with a wrong code or pairing code say what is wrong; after the user's own "断开" nothing joins by itself.
//   MIROHOST_BIN=build/mirohost sh tests/e2e/node_suite.sh tests/e2e/phone-page
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { until } = require('../scenarios/helpers');
const { sha256, noBrowser, shot, watchConsole, pageRig, rowAction } = require('./support');

test('one scan joins; reloads, a second tab, a removal and bad links are handled', { skip: noBrowser, timeout: 150000 }, async (t) => {
  const { rig, openPage } = pageRig(t);
  await rig.startServer();
  const desktop = path.join(rig.home, 'Desktop');
  fs.mkdirSync(desktop, { recursive: true });
  // Large enough that a reload lands in the middle of it.
  const big = crypto.randomBytes(64 * 1048576);
  fs.writeFileSync(path.join(desktop, '大文件.bin'), big);
  await rig.startHost();

  const page = await openPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const debug = watchConsole(page);
  const joinsOf = (id) => (rig.log().match(new RegExp(`手机端加入: .*deviceId=${id}`, 'g')) || []).length;
  let deviceId = '';
  // The tab the later subtests use: the second one, once the first is closed.
  let current = page;

  await t.test('the link of a pairing code and a 激活码 makes the page the administrator by itself', async () => {
    // Typed codes come in any case; the link's does too.
    await page.goto(`${rig.url}/tool?p=${rig.pairCode}&c=${rig.bootCode.toLowerCase()}${debug && `&${debug.slice(1)}`}`);
    await page.waitForSelector('li.entry[data-name="桌面"]', { timeout: 30000 });
    deviceId = await page.evaluate(() => localStorage.getItem('mirohost.deviceId'));
    assert.equal(rig.readJson('admin.json').adminDeviceId, deviceId);
    assert.equal(await page.inputValue('#code'), rig.bootCode);
    // The code is spent: a reload must not send it again.
    assert.equal(new URL(page.url()).searchParams.has('c'), false);
    assert.equal(new URL(page.url()).searchParams.get('p'), rig.pairCode);
    // The first join asks for a name, offering the browser and its system.
    await page.waitForSelector('#name-card:not([hidden])');
    assert.equal(await page.inputValue('#name-input'), 'Chrome · Linux');
    await shot(page, 'first-join');
    const from = rig.logSize();
    await page.fill('#name-input', '小王的手机');
    await page.click('#name-save');
    await rig.waitLog(`手机端加入: 小王的手机 (deviceId=${deviceId}`, { from, timeoutMs: 20000 });
    await page.waitForSelector('li.entry[data-name="桌面"]', { timeout: 20000 });
    assert.equal(await page.isHidden('#name-card'), true);
    // And later from the settings.
    const again = rig.logSize();
    await page.click('#settings-button');
    assert.equal(await page.inputValue('#settings-name'), '小王的手机');
    await page.fill('#settings-name', '客厅的平板');
    await page.click('.sheet button[data-value="yes"]');
    await rig.waitLog(`手机端加入: 客厅的平板 (deviceId=${deviceId}`, { from: again, timeoutMs: 20000 });
  });

  await t.test('a reload in the middle of a download joins again, in the same folder, and 继续 finishes it', async () => {
    await page.click('li.entry[data-name="桌面"] button.open');
    await rowAction(page, 'li.entry[data-name="大文件.bin"]', 'dl');
    // Some bytes stored, far from all.
    await until('part of the download', async () => {
      const text = await page.textContent('li.transfer[data-kind="down"] .ttext');
      const m = /^([\d.]+) MB \//.exec(text || '');
      return m && Number(m[1]) >= 4;
    }, { timeoutMs: 30000 });
    const before = joinsOf(deviceId);
    await page.reload();
    await until('the page to join again by itself', () => joinsOf(deviceId) > before, { timeoutMs: 20000 });
    await page.waitForSelector('li.entry[data-name="大文件.bin"]', { timeout: 20000 });
    assert.equal(await page.textContent('#crumbs [aria-current="page"]'), '桌面');
    const row = 'li.transfer[data-kind="down"][data-state="unfinished"][data-name="大文件.bin"]';
    await page.waitForSelector(row, { timeout: 15000 });
    const held = Number(/未完成：([\d.]+) MB/.exec(await page.textContent(`${row} .ttext`))[1]);
    assert.ok(held > 0 && held < 64, `${held} MB held`);
    await shot(page, 'unfinished');
    const from = rig.logSize();
    const [dl] = await Promise.all([
      page.waitForEvent('download', { timeout: 60000 }),
      page.click(`${row} button.resume`),
    ]);
    const saved = path.join(rig.dir, 'big.bin');
    await dl.saveAs(saved);
    assert.equal(sha256(fs.readFileSync(saved)), sha256(big));
    await rig.waitLog(/开始发送: 大文件\.bin .* 续传跳过=[1-9]\d*B/, { from });
  });

  await t.test('a reload in the middle of an upload offers 继续, which goes on from the PC\'s partial file', async () => {
    const src = path.join(rig.dir, 'up', '上传大文件.bin');
    fs.mkdirSync(path.dirname(src), { recursive: true });
    const whole = crypto.randomBytes(48 * 1048576);
    fs.writeFileSync(src, whole);
    await page.click('#transfers-clear');
    await page.setInputFiles('#file-input', src);
    await until('part of the upload', async () => {
      const text = await page.textContent('li.transfer[data-kind="up"] .ttext');
      const m = /^([\d.]+) MB \//.exec(text || '');
      return m && Number(m[1]) >= 4;
    }, { timeoutMs: 30000 });
    await page.reload();
    const row = 'li.transfer[data-kind="up"][data-state="unfinished"][data-name="上传大文件.bin"]';
    await page.waitForSelector(row, { timeout: 30000 });
    const from = rig.logSize();
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(`${row} button.resume`)]);
    await chooser.setFiles(src);
    await page.waitForSelector('li.transfer[data-kind="up"][data-state="done"][data-name="上传大文件.bin"]', { timeout: 60000 });
    assert.equal(sha256(fs.readFileSync(path.join(desktop, '上传大文件.bin'))), sha256(whole));
    const offset = Number(/发送accept: 上传大文件\.bin offset=(\d+)/.exec(rig.logSince(from))[1]);
    assert.ok(offset > 0 && offset < whole.length, `went on from ${offset}`);
  });

  await t.test('a second tab of the same browser does not join with the same device id; it takes over once the first closes', async () => {
    const second = await page.context().newPage();
    const before = joinsOf(deviceId);
    await second.goto(`${rig.url}/tool`);
    await second.waitForSelector('#view-elsewhere:not([hidden])', { timeout: 10000 });
    await shot(second, 'elsewhere');
    assert.equal(await second.isHidden('#view-join'), true);
    await page.close();
    await second.waitForSelector('li.entry[data-name="大文件.bin"]', { timeout: 30000 });
    assert.equal(joinsOf(deviceId), before + 1);
    current = second;
  });

  await t.test('a device the PC removed is forgotten, and the page says why', async () => {
    const page2 = current;
    const removed = 'web-0123456789abcdef01234567';
    await rig.phone({ deviceId: removed, name: '旧手机', activationCode: undefined });
    await page2.click('#tab-admin');
    await page2.click(`#user-list li[data-device="${removed}"] button.remove`);
    await page2.click('.sheet button[data-value="yes"]');
    await page2.waitForSelector(`#user-list li[data-device="${removed}"]`, { state: 'detached' });
    // As a browser that had joined as that device would come back: its id stored, its session too.
    await page2.evaluate((id) => localStorage.setItem('mirohost.deviceId', id), removed);
    await page2.reload();
    await page2.waitForSelector('#view-join:not([hidden])', { timeout: 30000 });
    await page2.waitForFunction(() => document.getElementById('status').textContent === '已被电脑移除');
    assert.match(await page2.textContent('#join-error'), /已被电脑移除，已忘记它在这台电脑上的身份；再次加入需要新的激活码/);
    await shot(page2, 'removed');
    assert.equal(await page2.evaluate(() => localStorage.getItem('mirohost.deviceId')), null);
    assert.equal(await page2.evaluate(() => localStorage.getItem('mirohost.session')), null);
  });

  await t.test('links with a wrong code, a wrong pairing code or none say so', async () => {
    const page2 = current;
    await page2.goto(`${rig.url}/tool?p=${rig.pairCode}&c=WRONG234`);
    await page2.waitForSelector('#notice:not([hidden])', { timeout: 30000 });
    assert.equal(await page2.textContent('#notice-text'), '激活码无效或已使用，已作为普通用户加入');
    assert.equal(await page2.isVisible('#tab-admin'), false);
    await shot(page2, 'wrong-code');
    await page2.click('#notice-actions button:has-text("换一个激活码")');
    await page2.waitForSelector('.sheet #new-code');
    await page2.click('.sheet button[data-value="no"]');
    const cases = [
      // [query, status shown, pairing code field, code field]
      [`?p=ZZZZZZ&c=${rig.bootCode}`, '配对码不存在，请核对电脑上显示的配对码', 'ZZZZZZ', rig.bootCode],
      [`?c=${rig.bootCode}`, '未连接', '', rig.bootCode],
    ];
    for (const [query, status, pair, code] of cases) {
      await page2.evaluate(() => { localStorage.removeItem('mirohost.session'); localStorage.removeItem('mirohost.pairCode'); });
      await page2.goto(`${rig.url}/tool${query}`);
      await page2.waitForFunction((s) => document.getElementById('status').textContent === s, status, { timeout: 20000 });
      assert.equal(await page2.isVisible('#view-join'), true, query);
      assert.equal(await page2.inputValue('#pair'), pair, query);
      assert.equal(await page2.inputValue('#code'), code, query);
    }
  });

  await t.test('after the user\'s own 断开 a reload stays at the join form', async () => {
    const page2 = current;
    await page2.goto(`${rig.url}/tool?p=${rig.pairCode}&c=WRONG234`);
    await page2.waitForSelector('#view-browse:not([hidden])', { timeout: 30000 });
    await page2.click('#leave-button');
    await page2.waitForSelector('#view-join:not([hidden])');
    const from = rig.logSize();
    await page2.reload();
    await page2.waitForTimeout(3000);
    assert.equal(await page2.isVisible('#view-join'), true);
    assert.doesNotMatch(rig.logSince(from), /手机端加入/);
  });

  assert.deepEqual(problems, []);
});
