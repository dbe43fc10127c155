// The administrator's pages of the phone page, in headless Chromium sized as a phone, against the real host: a share
// of a folder with the QR code of its link, its permissions changed, a user removed, a power order with the PC's
// answers (the test's stand-in power tools fail), and joining again by itself after the server went away.
//   MIROHOST_BIN=build/mirohost sh tests/e2e/node_suite.sh tests/e2e/phone-page
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { until } = require('../scenarios/helpers');
const { noBrowser, shot, joinAsAdmin, watchConsole, pageRig } = require('./support');

test('the administrator shares a folder with its QR code, manages users, orders the power; the page joins again after a drop', { skip: noBrowser, timeout: 85000 }, async (t) => {
  const { rig, openPage } = pageRig(t);
  await rig.startServer();
  const desktop = path.join(rig.home, 'Desktop');
  fs.mkdirSync(desktop, { recursive: true });
  fs.writeFileSync(path.join(desktop, '笔记.txt'), '今天的笔记');
  await rig.startHost();

  const page = await openPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await joinAsAdmin(page, rig, { query: watchConsole(page) });
  await page.click('li.entry[data-name="桌面"] button.open');
  await page.waitForSelector('li.entry[data-name="笔记.txt"]');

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
    await page.waitForSelector('li.entry[data-name="笔记.txt"]', { timeout: 20000 });
    assert.equal(await page.textContent('#crumbs [aria-current="page"]'), '桌面');
    await rig.waitLog(/浏览器端诊断: .*channel closed/, { timeoutMs: 15000 });
  });


  assert.deepEqual(problems, []);
});
