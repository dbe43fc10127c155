// Browsing and changing files from phones: the administrator sees the computer, a share user sees its share
// and nothing beyond it (not through "..", absolute paths or a link), and each change needs its permission.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { Rig, ask, until } = require('./helpers.js');

const rig = new Rig();
let admin; let data; let outside; let viewer; let viewToken; let editToken;
const list = (phone, msg) => ask(phone, { type: 'file:list', ...msg }, 'file-list-result');
const names = (r) => r.files.map((f) => f.name);

before(async () => {
  await rig.startServer();
  // Known folders that exist are shown in the root view; Pictures is left out on purpose.
  for (const d of ['Desktop', 'Downloads', 'Music']) fs.mkdirSync(path.join(rig.home, d), { recursive: true });
  await rig.startHost({ files: { 'Documents/mirohost_wall/backup_config.json': JSON.stringify({ dir: rig.dir }) } });
  data = path.join(rig.dir, 'data');
  outside = path.join(rig.dir, 'outside');
  fs.mkdirSync(path.join(data, 'sub', 'deep'), { recursive: true });
  fs.mkdirSync(path.join(data, 'Zeta'));
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(data, 'b.txt'), 'bbb');
  fs.writeFileSync(path.join(data, 'A.txt'), 'a');
  fs.writeFileSync(path.join(data, 'c.bin'), Buffer.alloc(1234));
  fs.writeFileSync(path.join(data, 'sub', 'inner.txt'), 'inner');
  fs.writeFileSync(path.join(outside, 'victim.txt'), 'keep me');
  fs.symlinkSync(outside, path.join(data, 'sub', 'escape'));
  admin = await rig.phone({ deviceId: 'dev-admin', name: 'Admin', activationCode: rig.bootCode });
  // Two shares of the same folder: one to look, one to change. Only the viewer joins here, with its token.
  const mk = (perms) => ask(admin, { type: 'user:create-share', folder: path.join(data, 'sub'), perms }, 'user:share-result');
  const view = await mk(['download']);
  assert.equal(view.ok, true, JSON.stringify(view));
  viewToken = view.share.token;
  editToken = (await mk(['download', 'upload', 'delete'])).share.token;
  viewer = await rig.phone({ deviceId: 'dev-viewer', name: 'Viewer', shareToken: viewToken });
});
after(() => rig.stop());

test('the administrator sees the computer root view: known folders, then the roots', async () => {
  const r = await list(admin, { path: '' });
  assert.equal(r.error, undefined, JSON.stringify(r));
  const known = [['桌面', 'Desktop'], ['文档', 'Documents'], ['下载', 'Downloads'], ['音乐', 'Music']];
  assert.deepEqual(r.files.slice(0, 4), known.map(([name, d]) => ({ name, type: 'directory', path: path.join(rig.home, d) })));
  const roots = r.files.slice(4);
  assert.ok(roots.some((f) => f.path === '/' && f.name === '/'), JSON.stringify(roots));
  for (const f of roots) assert.deepEqual([f.type, f.size, f.path.startsWith('/')], ['directory', undefined, true]);
});

test('the administrator lists a folder: folders first, case-insensitive order, sizes for files only', async () => {
  const r = await list(admin, { path: data + '/', requestId: 'browse-1' });
  assert.equal(r.requestId, 'browse-1');
  assert.deepEqual(r.files, [
    { name: 'sub', type: 'directory', path: `${data}/sub` },
    { name: 'Zeta', type: 'directory', path: `${data}/Zeta` },
    { name: 'A.txt', type: 'file', size: 1, path: `${data}/A.txt` },
    { name: 'b.txt', type: 'file', size: 3, path: `${data}/b.txt` },
    { name: 'c.bin', type: 'file', size: 1234, path: `${data}/c.bin` },
  ]);
  assert.deepEqual(names(await list(admin, { path: data, dirsOnly: true })), ['sub', 'Zeta']);
  const missing = await list(admin, { path: path.join(data, 'nope'), requestId: 'm' });
  assert.deepEqual([missing.error, missing.files, missing.requestId], ['目录不存在', [], 'm']);
  // Without requestId the reply still carries one, so the phone can match it.
  const plain = await admin.request({ type: 'file:list', path: data }, 'file-list-result');
  assert.equal(plain.requestId, 'browse');
});

test('a share user lists its share with perms and cannot step outside it', async () => {
  const r = await list(viewer, { share: viewToken, path: '' });
  assert.equal(r.share, viewToken);
  assert.deepEqual(r.perms, ['download']);
  // The link to a folder outside the share leads out of it, so whether it is shown at all is the host's choice;
  // everything else is listed as usual.
  assert.deepEqual(r.files.filter((f) => f.name !== 'escape').map((f) => [f.name, f.type, f.size, f.path]),
    [['deep', 'directory', undefined, 'deep'], ['inner.txt', 'file', 5, 'inner.txt']]);
  assert.deepEqual(names(await list(viewer, { share: viewToken, path: 'deep/' })), []);

  for (const p of ['..', '../', 'deep/../..', '../outside', '/etc', outside, 'escape', 'escape/', 'deep/../escape']) {
    const out = await list(viewer, { share: viewToken, path: p });
    assert.deepEqual([out.error, out.files], ['共享目录不存在', []], `path ${JSON.stringify(p)}: ${JSON.stringify(out)}`);
  }

  // Another share's token is not usable by a phone that was not given it.
  const foreign = await list(viewer, { share: editToken, path: '' });
  assert.deepEqual([foreign.error, foreign.files], ['无该共享目录权限', []]);
  const noShare = await list(viewer, { path: data });
  assert.deepEqual([noShare.error, noShare.files], ['无访问权限，请扫描管理员分享的二维码', []]);
});

test('deleting needs the "delete" permission and stays inside the share', async () => {
  const target = path.join(data, 'sub', 'inner.txt');
  const refused = await ask(viewer, { type: 'file:delete', share: viewToken, path: 'inner.txt' }, 'file-delete-result');
  assert.deepEqual([refused.path, refused.success, refused.error], ['inner.txt', false, '无删除权限']);
  assert.ok(fs.existsSync(target));

  const editor = await rig.phone({ deviceId: 'dev-editor', name: 'Editor', shareToken: editToken });
  assert.deepEqual((await list(editor, { share: editToken, path: '' })).perms, ['download', 'upload', 'delete']);

  for (const p of ['escape/victim.txt', '../outside/victim.txt', path.join(outside, 'victim.txt')]) {
    const out = await ask(editor, { type: 'file:delete', share: editToken, path: p }, 'file-delete-result');
    assert.deepEqual([out.success, out.error], [false, '路径无效'], `path ${p}: ${JSON.stringify(out)}`);
  }
  assert.equal(fs.readFileSync(path.join(outside, 'victim.txt'), 'utf8'), 'keep me');
  const escDir = await ask(editor, { type: 'file:delete', share: editToken, path: 'escape', isDirectory: true }, 'file-delete-result');
  assert.equal(escDir.success, false, JSON.stringify(escDir));
  assert.ok(fs.existsSync(path.join(outside, 'victim.txt')));

  const ok = await ask(editor, { type: 'file:delete', share: editToken, path: 'inner.txt' }, 'file-delete-result');
  assert.deepEqual([ok.path, ok.success, ok.error], ['inner.txt', true, undefined]);
  assert.equal(fs.existsSync(target), false);
  const gone = await ask(editor, { type: 'file:delete', share: editToken, path: 'inner.txt' }, 'file-delete-result');
  assert.deepEqual([gone.success, gone.error], [false, '删除失败: Exception: 文件不存在']);

  const tree = await ask(editor, { type: 'file:delete', share: editToken, path: 'deep', isDirectory: true }, 'file-delete-result');
  assert.equal(tree.success, true, JSON.stringify(tree));
  assert.equal(fs.existsSync(path.join(data, 'sub', 'deep')), false);
});

test('file:mkdir creates "a_b" from "a/b" and answers "exists" the second time', async () => {
  const msg = { type: 'file:mkdir', path: data, name: 'a/b' };
  const first = await ask(admin, msg, 'file-mkdir-result');
  assert.deepEqual([first.ok, first.name, first.path], [true, 'a_b', path.join(data, 'a_b')]);
  assert.ok(fs.statSync(path.join(data, 'a_b')).isDirectory());
  assert.equal(fs.existsSync(path.join(data, 'a')), false);
  const second = await ask(admin, msg, 'file-mkdir-result');
  assert.deepEqual([second.ok, second.error], [false, 'exists']);
  for (const bad of ['...', '  ', '..']) {
    const r = await ask(admin, { ...msg, name: bad }, 'file-mkdir-result');
    assert.deepEqual([r.ok, r.error], [false, 'invalid'], `name ${JSON.stringify(bad)}`);
  }
  const noPerm = await ask(viewer, { type: 'file:mkdir', share: viewToken, path: '', name: 'x' }, 'file-mkdir-result');
  assert.deepEqual([noPerm.ok, noPerm.error], [false, 'no-perm']);
  const escape = await ask(viewer, { type: 'file:mkdir', path: outside, name: 'x' }, 'file-mkdir-result');
  assert.deepEqual([escape.ok, escape.error], [false, 'no-perm']);
  assert.deepEqual(fs.readdirSync(outside), ['victim.txt']);
});

test('backup messages from the administrator, and their refusals for other phones', async () => {
  const info = await ask(admin, { type: 'backup:info' }, 'backup:info-result');
  assert.deepEqual([info.ok, info.path], [true, rig.dir]);
  assert.ok(typeof info.defaultPath === 'string' && info.defaultPath.startsWith('/'), JSON.stringify(info));
  // Reading the setting needs no permission.
  assert.equal((await ask(viewer, { type: 'backup:info' }, 'backup:info-result')).path, rig.dir);

  const photos = path.join(rig.dir, 'photos', '2024');
  const set = await ask(admin, { type: 'backup:dir-set', path: photos }, 'backup:dir-set-result');
  assert.deepEqual([set.ok, set.path], [true, photos]);
  assert.ok(fs.statSync(photos).isDirectory(), 'created with its parents');
  assert.equal((await ask(admin, { type: 'backup:info' }, 'backup:info-result')).path, photos);
  // The setting is saved without holding up the reply.
  const config = path.join(rig.home, 'Documents/mirohost_wall/backup_config.json');
  await until('the backup setting saved', () => JSON.parse(fs.readFileSync(config, 'utf8')).dir === photos, { timeoutMs: 5000 });
  for (const [who, p] of [[viewer, path.join(rig.dir, 'theirs')], [admin, '']]) {
    const r = await ask(who, { type: 'backup:dir-set', path: p }, 'backup:dir-set-result');
    assert.deepEqual([r.ok, r.error], [false, 'no-perm']);
  }
  assert.equal(fs.existsSync(path.join(rig.dir, 'theirs')), false);
  assert.equal((await ask(admin, { type: 'backup:info' }, 'backup:info-result')).path, photos);

  const drives = await ask(admin, { type: 'backup:list-dirs', path: '' }, 'backup:list-dirs-result');
  assert.deepEqual([drives.ok, drives.path, drives.dirs], [true, '', []]);
  assert.ok(drives.drives.some((d) => d.path === '/'), JSON.stringify(drives.drives));
  const dirs = await ask(admin, { type: 'backup:list-dirs', path: data }, 'backup:list-dirs-result');
  assert.equal(dirs.drives, undefined);
  const expected = fs.readdirSync(data, { withFileTypes: true }).filter((d) => d.isDirectory()).map((d) => path.join(data, d.name))
    .sort((a, b) => (a.toLowerCase() < b.toLowerCase() ? -1 : 1));
  assert.ok(expected.length >= 2);
  assert.deepEqual(dirs.dirs, expected.map((p) => ({ name: path.basename(p), path: p })));
  const theirList = await ask(viewer, { type: 'backup:list-dirs', path: data }, 'backup:list-dirs-result');
  assert.deepEqual([theirList.ok, theirList.path, theirList.dirs], [false, data, []]);

  const mk = { type: 'backup:mkdir', parent: photos, name: 'a:b' };
  const made = await ask(admin, mk, 'backup:mkdir-result');
  assert.deepEqual([made.ok, made.name, made.path], [true, 'a_b', path.join(photos, 'a_b')]);
  assert.ok(fs.statSync(path.join(photos, 'a_b')).isDirectory());
  assert.deepEqual((({ ok, error }) => [ok, error])(await ask(admin, mk, 'backup:mkdir-result')), [false, 'exists']);
  const theirs = await ask(viewer, { ...mk, name: 'guest' }, 'backup:mkdir-result');
  assert.deepEqual([theirs.ok, theirs.error], [false, 'invalid']);
  assert.equal(fs.existsSync(path.join(photos, 'guest')), false);
});
