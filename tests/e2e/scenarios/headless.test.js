// The host without a window (`mirohost --headless`): it prints its codes with QR codes a phone can scan from a
// terminal, serves phones exactly as the window's host does, reports phones, transfers and administrator requests
// one line each, is steered by `mirohost ctl`, and ends cleanly on SIGTERM, telling the server first.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { execFile } = require('child_process');
const { Rig, ask, until } = require('./helpers.js');

const rig = new Rig();
const bin = process.env.MIROHOST_BIN || path.join(__dirname, '../../../build/mirohost');
let runtime;
let admin;
let claimer;
const out = () => fs.readFileSync(path.join(rig.dir, 'host.out'), 'utf8');

// `mirohost ctl …` as the same user: the host's HOME and runtime folder.
function ctl(...args) {
  return new Promise((resolve) => {
    execFile(bin, ['ctl', ...args], { env: { PATH: process.env.PATH, HOME: rig.home, XDG_CONFIG_HOME: path.join(rig.home, '.config'), XDG_RUNTIME_DIR: runtime },
      timeout: 30000, encoding: 'utf8' }, (err, stdout, stderr) => resolve({ code: err ? err.code : 0, out: stdout + stderr }));
  });
}

before(async () => {
  await rig.startServer();
  runtime = path.join(rig.dir, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  await rig.startHost({ args: ['--headless'], env: { XDG_RUNTIME_DIR: runtime } });
  await until('the codes in the terminal', () => /boot code: /.test(out()), { timeoutMs: 10000 });
});
after(() => rig.stop());

test('the terminal shows the codes the server and the host hold, with QR codes, and the control socket is the user\'s only', async () => {
  const text = out();
  assert.equal(/pairing code: (\S+)/.exec(text)[1], rig.pairCode);
  assert.equal(/boot code: (\S+)/.exec(text)[1], rig.bootCode);
  assert.ok(text.includes(`/tool?p=${rig.pairCode}&c=${rig.bootCode}`), text);
  // Two QR codes: the app's and the phone page's link.
  assert.ok((text.match(/^█{20,}$/gm) || []).length >= 2, text);
  const socket = path.join(runtime, 'mirohost-control', 'control');
  assert.equal(fs.statSync(socket).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.dirname(socket)).mode & 0o777, 0o700);
});

test('a phone is admitted and served; each phone, transfer and administrator request is one line; ctl answers', async () => {
  admin = await rig.phone({ deviceId: 'hl-admin', name: 'Admin', activationCode: rig.bootCode });
  const files = path.join(rig.dir, 'files');
  fs.mkdirSync(files);
  fs.writeFileSync(path.join(files, 'note.txt'), 'headless');
  const listed = await ask(admin, { type: 'file:list', path: files }, 'file-list-result');
  assert.deepEqual(listed.files.map((f) => f.name), ['note.txt']);
  const saved = path.join(rig.dir, 'note.copy');
  const got = await admin.download(path.join(files, 'note.txt'), saved);
  assert.equal(got.ok, true, JSON.stringify(got.ack));
  assert.equal(fs.readFileSync(saved, 'utf8'), 'headless');
  await until('the phone and transfer lines', () => /phone connected: Admin \(hl-admin\), administrator/.test(out())
    && /transfer started: ↓ note\.txt/.test(out()) && /transfer done: ↓ note\.txt/.test(out()), { timeoutMs: 10000 });

  const status = await ctl('status');
  assert.equal(status.code, 0, status.out);
  assert.match(status.out, new RegExp(`pairing code: ${rig.pairCode}`));
  assert.match(status.out, /\* Admin \(hl-admin\) administrator/);
  // Refusals are one line each: unknown commands and malformed arguments exit 2, a request that cannot be met 1.
  for (const [args, code] of [[['no-such-command'], 2], [['log', 'many'], 2], [['scope'], 2], [['status', 'now'], 2], [['codes', 'old'], 2], [['approve'], 1]]) {
    const r = await ctl(...args);
    assert.equal(r.code, code, args.join(' '));
    assert.equal(r.out.trim().split('\n').length, 1, r.out);
  }
  const log = await ctl('log', '5');
  assert.equal(log.code, 0);
  assert.equal(log.out.trim().split('\n').length, 5, log.out);

  // A claim of the administrator role waits for the computer, where `ctl approve` answers it.
  const made = await ask(admin, { type: 'user:create-code' }, 'user:code-result');
  assert.equal(made.ok, true, JSON.stringify(made));
  claimer = await rig.phone({ deviceId: 'hl-claimer', name: 'Claimer', activationCode: made.code });
  await until('the request line', () => /administrator request from Claimer \(hl-claimer\)/.test(out()), { timeoutMs: 10000 });
  assert.match((await ctl('status')).out, /administrator request waiting: Claimer/);
  const approved = await ctl('approve');
  assert.equal(approved.code, 0, approved.out);
  await until('the claimer to be the administrator', async () => (await ask(claimer, { type: 'user:list' }, 'user:list-result')).isAdmin === true,
    { timeoutMs: 10000 });
});

test('ctl narrows what phones see to one folder and back, and takes the host offline and online', async () => {
  const phone = claimer; // the administrator now
  const folder = path.join(rig.dir, 'only');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'inside.txt'), 'x');
  const narrowed = await ctl('scope', folder);
  assert.equal(narrowed.code, 0, narrowed.out);
  const root = await ask(phone, { type: 'file:list', path: '' }, 'file-list-result');
  assert.deepEqual(root.files.map((f) => f.name), ['inside.txt'], JSON.stringify(root));
  for (const [args, code] of [[['scope', path.join(rig.dir, 'absent')], 1], [['scope', 'all'], 0]]) {
    const r = await ctl(...args);
    assert.equal(r.code, code, `${args.join(' ')}: ${r.out}`);
  }

  const off = await ctl('offline');
  assert.equal(off.code, 0, off.out);
  await until('the server to see the host offline', async () => (await rig.state()).hosts[0].online === false, { timeoutMs: 10000 });
  const on = await ctl('online');
  assert.equal(on.code, 0, on.out);
  await until('the host online again', async () => (await rig.state()).hosts[0].online === true, { timeoutMs: 15000 });
});

test('SIGTERM ends it with 0, and the server hears it go before the socket closes', async () => {
  const host = rig.host;
  const ended = new Promise((resolve) => host.once('exit', (code, signal) => resolve({ code, signal })));
  host.kill('SIGTERM');
  assert.deepEqual(await ended, { code: 0, signal: null });
  assert.match(fs.readFileSync(rig.logFile, 'utf8'), /正在停止：通知服务器离线/);
  assert.equal((await rig.state()).hosts[0].online, false);
  assert.equal(fs.existsSync(path.join(runtime, 'mirohost-control', 'control')), false);
});
