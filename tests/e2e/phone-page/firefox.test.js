// The phone page in Debian's stock Firefox ESR, driven over WebDriver BiDi (./bidi.js): the page's script runs, the
// join form shows at a phone's size, and a join reaches the service server over Socket.IO and shows its refusal.
// What it cannot show here is the data channel: inside the loopback-only namespace Firefox does not start ICE
// gathering at all (its gathering state stays "new"; outside it, it gathers on the real interfaces), so a join that
// the PC accepts never connects. Skipped where Firefox is not installed (scripts/install-deps.sh --firefox).
//   MIROHOST_BIN=build/mirohost sh tests/e2e/node_suite.sh tests/e2e/phone-page
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Rig, until } = require('../scenarios/helpers');
const { PAGE_DIR, SHOTS, killLeftovers } = require('./support');

const FIREFOX = process.env.FIREFOX || '/usr/bin/firefox-esr';
const noFirefox = fs.existsSync(FIREFOX) ? false : `no Firefox at ${FIREFOX} (scripts/install-deps.sh --firefox)`;

test('in Firefox the page shows its join form and a join reaches the server', { skip: noFirefox, timeout: 60000 }, async (t) => {
  const { Firefox } = require('./bidi');
  const rig = new Rig();
  let ff = null;
  let profile = null;
  t.after(async () => {
    if (ff) await ff.close();
    // Firefox's other processes carry the profile's path; none may outlive the test.
    if (profile) killLeftovers(profile);
    await rig.stop();
  });
  await rig.startServer();
  profile = path.join(rig.dir, 'ff-profile');
  ff = await Firefox.launch({ executable: FIREFOX, profile, home: path.join(rig.dir, 'ff-home'),
    downloads: path.join(rig.dir, 'ff-downloads'), pageDir: PAGE_DIR });
  await ff.goto(`${rig.url}/tool?p=ZZZZZZ`, { width: 390, height: 844 });
  // Script errors land in the page's diagnostics; a listener set before the join catches later ones too.
  const shown = await ff.eval(() => {
    window.__errors = [];
    window.addEventListener('error', (e) => window.__errors.push(e.message));
    const join = document.getElementById('view-join');
    return { join: !join.hidden, pair: document.getElementById('pair').value, width: join.getBoundingClientRect().width, tabs: document.getElementById('tabs').hidden };
  });
  assert.deepEqual({ ...shown, width: shown.width > 300 && shown.width <= 390 }, { join: true, pair: 'ZZZZZZ', width: true, tabs: true });
  await ff.eval(() => { document.getElementById('join-button').click(); return true; });
  const status = await until('the server\'s refusal in Firefox', async () => {
    const s = await ff.eval(() => document.getElementById('status').textContent);
    return s === '配对码不存在，请核对电脑上显示的配对码' && s;
  }, { timeoutMs: 15000, everyMs: 200 });
  assert.ok(status);
  assert.deepEqual(await ff.eval(() => window.__errors), []);
  if (SHOTS) await ff.screenshot(path.join(SHOTS, 'phone-firefox-join.png'));
});
