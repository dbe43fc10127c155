// The phone page's own safety, in headless Chromium sized as a phone, against the real host: names made of HTML and
// script are shown as text under the page's Content-Security-Policy; the administrator sets and changes this
// phone's connection password; a wrong password keeps the password form, the right one lets the phone in.
//   MIROHOST_BIN=build/mirohost sh tests/e2e/node_suite.sh tests/e2e/phone-page
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { until } = require('../scenarios/helpers');
const { noBrowser, shot, joinAsAdmin, watchConsole, pageRig, rowAction } = require('./support');

// Each would run script if the page ever put a name into HTML.
const FOLDER = '<img src=x onerror="window.__ran=1">';
// (A name holds no "/": the closing tags end with a lookalike.)
const FILES = ['"><svg onload=window.__ran=2>.txt', '<script>window.__ran=3<∕script>.mp4', "<iframe srcdoc='<script>parent.__ran=4<∕script>'>"];

test('names of markup stay text; the connection password is set, changed, refused when wrong', { skip: noBrowser, timeout: 110000 }, async (t) => {
  const { rig, openPage } = pageRig(t);
  await rig.startServer();
  const folder = path.join(rig.home, 'Desktop', FOLDER);
  fs.mkdirSync(folder, { recursive: true });
  for (const name of FILES) fs.writeFileSync(path.join(folder, name), name);
  await rig.startHost();

  const page = await openPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const blocked = [];
  page.on('console', (m) => { if (/Content Security Policy/.test(m.text())) blocked.push(m.text()); });
  await joinAsAdmin(page, rig, { query: watchConsole(page) });

  await t.test('file and folder names made of HTML and script are shown as text, and inline script is refused', async () => {
    const csp = (await page.request.get(`${rig.url}/tool`)).headers()['content-security-policy'];
    assert.match(csp, /script-src 'self'(;|$)/);
    await page.click('li.entry[data-name="桌面"] button.open');
    await page.click(`li.entry[data-name="${FOLDER.replace(/"/g, '\\"')}"] button.open`);
    await page.waitForSelector('li.entry[data-type="file"]');
    assert.equal(await page.textContent('#crumbs [aria-current="page"]'), FOLDER);
    assert.deepEqual(await page.$$eval('li.entry .name', (els) => els.map((e) => e.textContent)), [...FILES].sort());
    assert.equal(await page.$$eval('#entries img, #entries svg, #entries script, #entries iframe', (els) => els.length), 0);
    await rowAction(page, `li.entry[data-type="file"]`, 'del');
    assert.match(await page.textContent('.sheet p'), /删除文件“/);
    await page.click('.sheet button[data-value="no"]');
    // Even a script the page itself put in would not run: only the page's own file may.
    const inline = await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__ran = "inline"';
      document.body.append(s);
      return window.__ran;
    });
    assert.equal(inline, undefined);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.ok(blocked.length >= 1, 'the browser reports the refused inline script');
    await shot(page, 'markup-names');
  });

  await t.test('the administrator sets and changes the connection password', async () => {
    const deviceId = await page.evaluate(() => localStorage.getItem('mirohost.deviceId'));
    const hash = () => rig.readJson('users.json').find((u) => u.deviceId === deviceId).passwordHash;
    await page.click('#tab-admin');
    await page.click('#admin-tabs [data-section="password"]');
    await page.waitForSelector('#pwd-state[data-set="false"]');
    assert.equal(await page.isVisible('#pwd-old'), false);
    await shot(page, 'password-set');
    const attempts = [
      // [old password, new password, repeated, error shown, set afterwards]
      [null, '12345', '12345', '新密码需 6-16 位', false],
      [null, '秘密123456', '秘密123457', '两次输入的新密码不一致', false],
      [null, '秘密123456', '秘密123456', '', true],
      ['不对的旧密码', 'another-one', 'another-one', '原密码错误', true],
      ['秘密123456', 'another-one', 'another-one', '', true],
    ];
    let before = '';
    for (const [old, next, again, error, set] of attempts) {
      if (old !== null) await page.fill('#pwd-old', old);
      await page.fill('#pwd-new', next);
      await page.fill('#pwd-again', again);
      await page.click('#pwd-submit');
      if (error) {
        await page.waitForFunction((e) => document.getElementById('pwd-error').textContent === e, error, { timeout: 10000 });
      } else {
        await until('the new password in users.json', () => hash() && hash() !== before, { timeoutMs: 10000 });
        before = hash();
      }
      await page.waitForSelector(`#pwd-state[data-set="${set}"]`);
    }
    assert.match(rig.log(), new RegExp(`连接密码已修改: .*\\(${deviceId}\\)`));
  });

  await t.test('after a reload a wrong password keeps the password form; the right one lets the phone in', async () => {
    await page.click('#tab-files');
    await page.reload();
    await page.waitForSelector('#view-password:not([hidden])', { timeout: 30000 });
    const from = rig.logSize();
    await page.fill('#password', '秘密123456');
    await page.click('#password-form button[type="submit"]');
    await page.waitForFunction(() => document.getElementById('password-error').textContent === '连接密码错误');
    // The PC sends the wrong guess away; the page joins again and asks once more, the error still shown.
    await rig.waitLog('连接密码校验失败', { from });
    await rig.waitLog('手机端加入: ', { from: rig.logSize(), timeoutMs: 20000 });
    await page.waitForFunction(() => document.getElementById('status').textContent === '已连接', null, { timeout: 20000 });
    assert.equal(await page.isVisible('#view-password'), true);
    assert.equal(await page.isVisible('#view-join'), false);
    assert.equal(await page.textContent('#password-error'), '连接密码错误');
    await shot(page, 'password-wrong');
    await page.fill('#password', 'another-one');
    await page.click('#password-form button[type="submit"]');
    // Back where it was before the reload.
    await page.waitForSelector('li.entry[data-type="file"]', { timeout: 30000 });
    assert.equal(await page.textContent('#crumbs [aria-current="page"]'), FOLDER);
  });

  assert.deepEqual(problems, []);
});
