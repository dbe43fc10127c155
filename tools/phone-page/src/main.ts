// The phone page: join a PC by its pairing code (with a join code or a share link), prove the connection password
// when the PC asks for one, then browse, download, upload, delete and create folders over the data channel; play
// videos, see the PC's video wall, and, for the administrator, manage users, shares, codes and the PC's power.
// A channel that drops is joined again by itself, with a growing pause between attempts.
import { Link, Message } from './link';
import { BUSY, DownloadRequest, download, downloadKey, expireOldDownloads, forget, saveBlob } from './download';
import { upload, ConflictChoice } from './upload';
import { Player, PlaySource } from './player';
import { Wall, WallItem } from './wall';
import { Admin } from './admin';
import { diag, flushDiag, watchErrors } from './diag';

import { $, Child, formatSize, h, modal, setStatus, toast } from './ui';

const IMAGE_EXT = /\.(jpe?g|png|gif|webp|bmp)$/i;
const VIDEO_EXT = /\.(mp4|m4v|mkv|webm|mov|avi|3gp|3gpp|flv|wmv|ts|mpg|mpeg|rm|rmvb)$/i;

// ---- remembered identity ----

const KEY_DEVICE = 'mirohost.deviceId';
const KEY_PAIR = 'mirohost.pairCode';

function deviceId(): string {
  let id = localStorage.getItem(KEY_DEVICE);
  if (!id) {
    const bytes = crypto.getRandomValues(new Uint8Array(12));
    id = `web-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
    localStorage.setItem(KEY_DEVICE, id);
  }
  return id;
}

function deviceName(): string {
  const ua = navigator.userAgent;
  if (/iPhone|iPad/.test(ua)) return '浏览器-iOS';
  if (/Android/.test(ua)) return '浏览器-安卓';
  return '浏览器';
}

// ---- state ----

interface Entry { name: string; type: string; size?: number; path: string }
interface Share { token: string; folder: string; perms: string[] }
interface Crumb { name: string; path: string }

const params = new URLSearchParams(location.search);
const state = {
  link: null as Link | null,
  isAdmin: false,
  linkShare: params.get('s') || '',
  myShares: [] as Share[],
  share: '' as string, // the share being browsed, '' for the computer
  perms: [] as string[],
  crumbs: [] as Crumb[],
  entries: [] as Entry[],
  listSeq: 0,
  pairCode: '',
  tab: 'files' as Tab,
  player: null as Player | null,
  // The last join's details, for joining again after a drop; `leaving` when the user asked to disconnect.
  lastJoin: null as { pairCode: string } | null,
  leaving: false,
  retries: 0,
  retryTimer: undefined as ReturnType<typeof setTimeout> | undefined,
};
type Tab = 'files' | 'wall' | 'admin';

// Everything that listens to the PC's messages besides request/reply pairs.
const listeners = new Set<(m: Message) => void>();
function listen(fn: (m: Message) => void): () => void { listeners.add(fn); return () => listeners.delete(fn); }

const wall = new Wall({ link: () => state.link, play: (src) => play(src), download: (it) => downloadWall(it) });
let admin: Admin | null = null;

// ---- views ----

function show(view: 'join' | 'password' | 'browse' | 'wall' | 'admin') {
  for (const v of ['join', 'password', 'browse', 'wall', 'admin']) $(`view-${v}`).hidden = v !== view;
  const inside = view === 'browse' || view === 'wall' || view === 'admin';
  // One tab alone (a share link) needs no tab bar.
  $('tabs').hidden = !inside || $('tabs').querySelectorAll('button:not([hidden])').length < 2;
  $('leave-button').hidden = !inside && view !== 'password';
  document.body.dataset.view = view;
}

function selectTab(tab: Tab) {
  state.tab = tab;
  for (const b of Array.from($('tabs').querySelectorAll('button'))) b.setAttribute('aria-selected', String((b as HTMLElement).dataset.tab === tab));
  if (tab === 'files') show('browse');
  else if (tab === 'wall') { show('wall'); void wall.show(); }
  else if (admin) { show('admin'); void admin.show(); }
}

// ---- joining ----

function initJoin() {
  const pair = $('pair') as HTMLInputElement;
  const code = $('code') as HTMLInputElement;
  pair.value = params.get('p') || localStorage.getItem(KEY_PAIR) || '';
  if (state.linkShare) {
    $('code-row').hidden = true;
    $('join-hint').textContent = '通过分享链接访问电脑上的共享文件夹';
  }
  $('join-form').addEventListener('submit', (e) => {
    e.preventDefault();
    void join(pair.value.trim().toUpperCase(), code.value.trim());
  });
  if (params.get('p') && state.linkShare) void join(pair.value.trim().toUpperCase(), '');
}

// Drops worth joining again for: the network, the server or the PC went away for a while. A refusal, a kick or
// the user's own "断开" are not.
const RETRY_CODES = new Set(['DISCONNECTED', 'CHANNEL_CLOSED', 'HOST_OFFLINE', 'CONNECT_FAILED', 'JOIN_TIMEOUT', 'MAINTENANCE']);
const RETRY_DELAYS_S = [1, 2, 4, 8, 16, 30, 30, 30];

async function join(pairCode: string, activationCode: string, again = false): Promise<boolean> {
  if (!pairCode) { setStatus('请输入配对码', 'error'); return false; }
  const button = $('join-button') as HTMLButtonElement;
  button.disabled = true;
  if (!again) setStatus('正在连接…', 'busy');
  const link = new Link();
  link.onState = (t) => setStatus(again ? `正在重新连接：${t}` : t, 'busy');
  try {
    await link.join({ server: location.origin, pairCode, deviceId: deviceId(), name: deviceName(), activationCode: activationCode || undefined, shareToken: state.linkShare || undefined });
  } catch (e) {
    diag(`join failed: ${(e as LinkErrorLike).code || ''} ${(e as Error).message}`);
    button.disabled = false;
    if (again && RETRY_CODES.has(String((e as LinkErrorLike).code))) return false;
    stopRetrying();
    setStatus((e as Error).message, 'error');
    if (again) leaveToJoin();
    return true;
  }
  button.disabled = false;
  localStorage.setItem(KEY_PAIR, pairCode);
  state.link = link;
  state.pairCode = pairCode;
  state.lastJoin = { pairCode };
  state.leaving = false;
  link.onMessage = (m) => { for (const fn of [...listeners]) fn(m); };
  link.onClose = (reason, code) => {
    state.link = null;
    diag(`channel closed: ${code} ${reason}`);
    if (!state.leaving && RETRY_CODES.has(code) && state.lastJoin) { scheduleRetry(reason); return; }
    setStatus(reason, code === 'CLOSED' ? 'idle' : 'error');
    leaveToJoin();
  };
  diag(`joined ${again ? 'again' : ''} ua=${navigator.userAgent} screen=${window.innerWidth}x${window.innerHeight}`);
  flushDiag(link);
  setStatus('已连接', 'ok');
  $('offline-banner').hidden = true;
  document.body.classList.remove('offline');
  await afterJoin(again);
  return true;
}

type LinkErrorLike = Error & { code?: string };

function leaveToJoin() {
  if (state.player) state.player.close();
  document.body.classList.remove('offline');
  $('offline-banner').hidden = true;
  wall.reset();
  show('join');
}

function stopRetrying() {
  clearTimeout(state.retryTimer);
  state.retryTimer = undefined;
  state.retries = 0;
}

// Joins again after a pause that grows with each failed attempt; gives up after the last one.
function scheduleRetry(reason: string) {
  if (state.retries >= RETRY_DELAYS_S.length) {
    stopRetrying();
    setStatus(`${reason}，已停止重连`, 'error');
    leaveToJoin();
    return;
  }
  const delay = RETRY_DELAYS_S[state.retries];
  state.retries += 1;
  document.body.classList.add('offline');
  $('offline-banner').hidden = false;
  $('offline-text').textContent = `${reason}，${delay} 秒后重新连接（第 ${state.retries} 次）`;
  setStatus('连接已断开', 'error');
  state.retryTimer = setTimeout(async () => {
    state.retryTimer = undefined;
    const last = state.lastJoin;
    if (!last || state.link) return;
    $('offline-text').textContent = '正在重新连接…';
    const ok = await join(last.pairCode, '', true);
    if (ok) { state.retries = 0; return; }
    scheduleRetry(reason);
  }, delay * 1000);
}

// Who the page is on this PC: the administrator or not, its shares, whether it has a connection password.
async function loadMe(): Promise<Message | null> {
  const link = state.link!;
  let me: Message | null = null;
  try {
    const r = await link.request({ type: 'user:list' }, 'user:list-result');
    state.isAdmin = r.isAdmin === true;
    const users = Array.isArray(r.users) ? (r.users as Message[]) : [];
    me = users.find((u) => u.deviceId === r.myDeviceId) || users[0] || null;
  } catch { /* an older host: browse without the user's details */ }
  state.myShares = me && Array.isArray(me.shares) ? (me.shares as Share[]) : [];
  return me;
}

async function afterJoin(again = false) {
  const me = await loadMe();
  if (me && typeof me.passwordHash === 'string' && me.passwordHash !== '') {
    show('password');
    ($('password') as HTMLInputElement).value = '';
    $('password').focus();
    return;
  }
  if (again && state.crumbs.length) { resumeBrowsing(); return; }
  startBrowsing();
}

// After joining again: the same place, fresh contents.
function resumeBrowsing() {
  setupTabs();
  selectTab(state.tab === 'admin' && !state.isAdmin ? 'files' : state.tab);
  if (state.tab === 'wall') { wall.reset(); void wall.show(); }
  void list();
}

function setupTabs() {
  $('tab-admin').hidden = !state.isAdmin;
  if (state.isAdmin && !admin) admin = new Admin({ link: () => state.link, pairCode: () => state.pairCode, listen });
  // The wall belongs to the computer, not to a share link.
  $('tab-wall').hidden = !!state.linkShare;
}

function initPassword() {
  $('password-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const link = state.link;
    if (!link) return;
    const password = ($('password') as HTMLInputElement).value;
    try {
      const r = await link.waitForAny(['auth:ok', 'auth:denied'], () => link.send({ type: 'auth:verify', password }));
      // The PC tells a device its rights only once the password is proven.
      if (r.type === 'auth:ok') { await loadMe(); startBrowsing(); return; }
      setStatus(String(r.error || '连接密码错误'), 'error');
    } catch (err) {
      setStatus((err as Error).message, 'error');
    }
  });
}

// ---- browsing ----

function startBrowsing() {
  setupTabs();
  selectTab('files');
  if (state.linkShare) {
    state.share = state.linkShare;
    const known = state.myShares.find((x) => x.token === state.linkShare);
    state.crumbs = [{ name: known ? folderName(known.folder) : '共享文件夹', path: '' }];
  } else if (!state.isAdmin) {
    // Only the administrator sees the computer; everybody else starts from what is shared with them.
    state.share = '';
    state.crumbs = [];
    renderShares();
    return;
  } else {
    state.share = '';
    state.crumbs = [{ name: '我的电脑', path: '' }];
  }
  void list();
}

function folderName(folder: string): string {
  const parts = folder.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] || folder;
}

// A user who is not the administrator starts from the folders shared with them.
function renderShares() {
  renderCrumbs();
  setToolbar(false, false);
  const ul = $('entries');
  ul.replaceChildren(...state.myShares.map((s) =>
    h('li', { className: 'entry', 'data-type': 'directory', 'data-path': '' },
      h('button', { className: 'open', type: 'button', onclick: () => {
        state.share = s.token;
        state.crumbs = [{ name: folderName(s.folder), path: '' }];
        void list();
      } }, h('span', { className: 'icon folder', 'aria-hidden': 'true' }), h('span', { className: 'name' }, folderName(s.folder)), h('span', { className: 'meta' }, '共享')))));
  $('empty').textContent = '还没有与你共享的文件夹';
  $('empty').hidden = state.myShares.length > 0;
}

function current(): Crumb { return state.crumbs[state.crumbs.length - 1]; }

function can(perm: 'download' | 'upload' | 'delete'): boolean {
  return state.share ? state.perms.includes(perm) : state.isAdmin;
}

async function list() {
  const link = state.link;
  if (!link) return;
  const seq = ++state.listSeq;
  const requestId = `list-${seq}`;
  const req: Record<string, unknown> = { type: 'file:list', path: current().path, requestId };
  if (state.share) req.share = state.share;
  $('entries').setAttribute('aria-busy', 'true');
  try {
    const r = await link.request(req, 'file-list-result', (m) => m.requestId === requestId);
    if (seq !== state.listSeq) return;
    if (typeof r.error === 'string' && r.error) toast(r.error);
    state.entries = Array.isArray(r.files) ? (r.files as Entry[]) : [];
    state.perms = Array.isArray(r.perms) ? (r.perms as string[]).map(String) : [];
    renderList();
  } catch (e) {
    if (seq === state.listSeq) toast((e as Error).message);
  } finally {
    if (seq === state.listSeq) $('entries').removeAttribute('aria-busy');
  }
}

function renderCrumbs() {
  const nav = $('crumbs');
  const items: Child[] = [];
  if (!state.isAdmin && !state.linkShare) {
    items.push(h('button', { type: 'button', onclick: () => { state.share = ''; state.crumbs = []; renderShares(); } }, '我的共享'));
  }
  state.crumbs.forEach((c, i) => {
    items.push(h('button', { type: 'button', 'aria-current': i === state.crumbs.length - 1 ? 'page' : undefined,
      onclick: () => { state.crumbs = state.crumbs.slice(0, i + 1); void list(); } }, c.name));
  });
  nav.replaceChildren(...items.flatMap((el, i) => (i ? [h('span', { className: 'sep', 'aria-hidden': 'true' }, '›'), el] : [el])).filter((x): x is Node => !!x));
  nav.scrollLeft = nav.scrollWidth;
}

function setToolbar(upload: boolean, mkdir: boolean) {
  $('upload-button').hidden = !upload;
  $('mkdir-button').hidden = !mkdir;
  // The administrator shares the folder being browsed on the computer.
  $('share-button').hidden = !(state.isAdmin && !state.share && state.crumbs.length > 1);
}

function renderList() {
  renderCrumbs();
  // At the computer's root view there is no folder to put things in.
  const inFolder = !!state.share || current().path !== '';
  setToolbar(can('upload') && inFolder, can('upload') && inFolder);
  const ul = $('entries');
  const thumbs: [HTMLElement, Entry][] = [];
  ul.replaceChildren(...state.entries.map((e) => {
    const dir = e.type === 'directory';
    const icon = h('span', { className: `icon ${dir ? 'folder' : IMAGE_EXT.test(e.name) ? 'image' : VIDEO_EXT.test(e.name) ? 'video' : 'file'}`, 'aria-hidden': 'true' });
    if (!dir && IMAGE_EXT.test(e.name)) thumbs.push([icon, e]);
    const actions: Child[] = [];
    const video = !dir && VIDEO_EXT.test(e.name);
    if (video && can('download')) actions.push(h('button', { className: 'act play', type: 'button', title: '播放', 'aria-label': `播放 ${e.name}`, onclick: () => playEntry(e) }, '播放'));
    if (!dir && can('download')) actions.push(h('button', { className: 'act dl', type: 'button', title: '下载', 'aria-label': `下载 ${e.name}`, onclick: () => void startDownload(e) }, '下载'));
    if (can('delete') && inFolder) actions.push(h('button', { className: 'act del', type: 'button', title: '删除', 'aria-label': `删除 ${e.name}`, onclick: () => void remove(e) }, '删除'));
    return h('li', { className: 'entry', 'data-type': e.type, 'data-path': e.path, 'data-name': e.name },
      h('button', { className: 'open', type: 'button', onclick: () => {
        if (dir) { state.crumbs.push({ name: e.name, path: e.path }); void list(); } else if (video && can('download')) playEntry(e); else if (can('download')) void startDownload(e);
      } }, icon, h('span', { className: 'name' }, e.name), h('span', { className: 'meta' }, dir ? '' : formatSize(e.size || 0))),
      ...actions);
  }));
  $('empty').textContent = '这里没有文件';
  $('empty').hidden = state.entries.length > 0;
  void loadThumbs(thumbs, state.listSeq);
}

// Previews of images, a few at a time: the PC decodes at most two at once anyway.
async function loadThumbs(items: [HTMLElement, Entry][], seq: number) {
  const link = state.link;
  if (!link) return;
  let next = 0;
  const worker = async () => {
    while (next < items.length && seq === state.listSeq && state.link === link) {
      const [icon, e] = items[next++];
      const requestId = `thumb-${seq}-${next}`;
      const req: Record<string, unknown> = { type: 'thumb:req', requestId, path: e.path };
      if (state.share) req.share = state.share;
      try {
        const r = await link.request(req, 'thumb:result', (m) => m.requestId === requestId, 20000);
        if (r.ok === true && typeof r.dataBase64 === 'string') {
          icon.replaceChildren(h('img', { src: `data:${r.mime || 'image/jpeg'};base64,${r.dataBase64}`, alt: '' }));
          icon.classList.add('thumb');
        }
      } catch { /* no preview */ }
    }
  };
  await Promise.all([worker(), worker(), worker()]);
}

async function remove(e: Entry) {
  const link = state.link;
  if (!link) return;
  const dir = e.type === 'directory';
  const ok = await modal('确认删除', h('p', {}, `删除${dir ? '文件夹' : '文件'}“${e.name}”？${dir ? '其中的所有内容也会被删除。' : ''}`),
    [{ text: '取消', value: 'no' }, { text: '删除', value: 'yes', primary: true, danger: true }]);
  if (ok !== 'yes') return;
  const req: Record<string, unknown> = { type: 'file:delete', path: e.path, isDirectory: dir };
  if (state.share) req.share = state.share;
  try {
    const r = await link.request(req, 'file-delete-result', (m) => m.path === e.path);
    if (r.success === true) { toast('已删除'); void list(); } else toast(String(r.error || '删除失败'));
  } catch (err) { toast((err as Error).message); }
}

const MKDIR_ERRORS: Record<string, string> = { 'no-perm': '没有权限', invalid: '名称无效', exists: '已存在同名文件夹', failed: '创建失败' };

async function mkdir() {
  const link = state.link;
  if (!link) return;
  const input = h('input', { type: 'text', id: 'mkdir-name', maxlength: '120', autocomplete: 'off', placeholder: '文件夹名称' });
  const ok = await modal('新建文件夹', input, [{ text: '取消', value: 'no' }, { text: '创建', value: 'yes', primary: true }]);
  const name = input.value.trim();
  if (ok !== 'yes' || !name) return;
  const requestId = `mkdir-${Date.now()}`;
  const req: Record<string, unknown> = { type: 'file:mkdir', path: current().path, name, requestId };
  if (state.share) req.share = state.share;
  try {
    const r = await link.request(req, 'file-mkdir-result', (m) => m.requestId === requestId);
    if (r.ok === true) { toast('已创建'); void list(); } else toast(MKDIR_ERRORS[String(r.error)] || '创建失败');
  } catch (err) { toast((err as Error).message); }
}

// ---- transfers ----

function transferRow(name: string, kind: string): { row: HTMLElement; bar: HTMLElement; text: HTMLElement } {
  const bar = h('div', { className: 'bar' });
  const text = h('span', { className: 'ttext' }, '等待中');
  const row = h('li', { className: 'transfer', 'data-kind': kind },
    h('div', { className: 'tline' }, h('span', { className: 'tname' }, `${kind === 'down' ? '↓' : '↑'} ${name}`), text),
    h('div', { className: 'track' }, bar));
  $('transfers').prepend(row);
  $('transfers-panel').hidden = false;
  return { row, bar, text };
}

let queue: Promise<unknown> = Promise.resolve();

// One transfer at a time: the PC serves one download and one upload per phone.
function exclusive<T>(job: () => Promise<T>): Promise<T> {
  const run = queue.then(job);
  queue = run.catch(() => {});
  return run;
}
function enqueue(job: () => Promise<void>) { void exclusive(job).catch(() => {}); }

function startDownload(e: Entry) {
  downloadToPhone({ path: e.path, name: e.name, size: e.size || 0, share: state.share || undefined });
}

function downloadWall(it: WallItem) {
  downloadToPhone({ path: '', name: it.name, size: it.size, wallId: it.id });
}

function downloadToPhone(req: DownloadRequest) {
  const ui = transferRow(req.name, 'down');
  const size = req.size;
  let started = 0;
  let firstBytes = 0;
  enqueue(async () => {
    const link = state.link;
    if (!link) { failRow(ui, '未连接', () => downloadToPhone(req)); return; }
    try {
      const progress = (p: { received: number; resumed: number }) => {
        const got = p.resumed + p.received;
        if (!started) { started = performance.now(); firstBytes = p.received; }
        const secs = (performance.now() - started) / 1000;
        const rate = secs > 0.5 ? ` · ${((p.received - firstBytes) / 1048576 / secs).toFixed(1)} MB/s` : '';
        ui.bar.style.width = `${size ? Math.min(100, (got * 100) / size) : 100}%`;
        ui.text.textContent = `${formatSize(got)} / ${formatSize(size)}${p.resumed ? '（续传）' : ''}${rate}`;
      };
      let blob: Blob;
      for (let attempt = 1; ; attempt++) {
        try {
          blob = await download(link, req, progress);
          break;
        } catch (err) {
          if ((err as Error).message !== BUSY || attempt >= 8) throw err;
          ui.text.textContent = '电脑正忙，稍后自动重试…';
          await new Promise((resolve) => setTimeout(resolve, 1000));
        }
      }
      const secs = started ? (performance.now() - started) / 1000 : 0;
      ui.row.dataset.seconds = secs.toFixed(3);
      ui.bar.style.width = '100%';
      ui.text.textContent = '已完成';
      ui.row.dataset.state = 'done';
      saveBlob(blob, req.name);
      // Kept a while after saving: the browser reads the saved file from them.
      setTimeout(() => void forget(downloadKey(req)).catch(() => {}), 60000);
    } catch (err) {
      diag(`download failed: ${req.name}: ${(err as Error).message}`);
      failRow(ui, (err as Error).message, () => downloadToPhone(req));
    }
  });
}

// A failed transfer says why and offers to try again (a download goes on from what it holds).
function failRow(ui: { row: HTMLElement; text: HTMLElement }, text: string, again: () => void) {
  ui.text.textContent = text;
  ui.row.dataset.state = 'error';
  ui.row.querySelector('.tline')!.append(h('button', { type: 'button', className: 'retry', onclick: () => { ui.row.remove(); again(); } }, '重试'));
}

// ---- playing ----

function playEntry(e: Entry) {
  play({ kind: 'file', path: e.path, share: state.share || undefined, name: e.name, size: e.size || 0 });
}

function play(src: PlaySource) {
  if (state.player) state.player.close();
  state.player = new Player({ link: () => state.link, exclusive, diag }, src, () => { state.player = null; });
}

async function chooseConflict(name: string): Promise<ConflictChoice> {
  const v = await modal('文件已存在', h('p', {}, `电脑上已有“${name}”，要怎么处理？`),
    [{ text: '跳过', value: 'skip' }, { text: '重命名保存', value: 'rename' }, { text: '覆盖', value: 'overwrite', primary: true }]);
  return v as ConflictChoice;
}

function startUploads(files: FileList) {
  const subPath = current().path;
  const share = state.share || undefined;
  for (const file of Array.from(files)) {
    const ui = transferRow(file.name, 'up');
    enqueue(async () => {
      const link = state.link;
      if (!link) { ui.text.textContent = '未连接'; ui.row.dataset.state = 'error'; return; }
      try {
        const ack = await upload(link, file, {
          subPath, share,
          onConflict: () => chooseConflict(file.name),
          onProgress: (sent, size) => {
            ui.bar.style.width = `${size ? (sent * 100) / size : 100}%`;
            ui.text.textContent = `${formatSize(sent)} / ${formatSize(size)}`;
          },
        });
        if (ack.success === true) {
          ui.bar.style.width = '100%';
          ui.text.textContent = ack.finalName ? `已完成（保存为 ${ack.finalName}）` : '已完成';
          ui.row.dataset.state = 'done';
        } else {
          ui.text.textContent = ack.reason === 'skipped' ? '已跳过' : `失败：${UPLOAD_ERRORS[String(ack.reason)] || ack.reason || '未知原因'}`;
          ui.row.dataset.state = ack.reason === 'skipped' ? 'done' : 'error';
        }
        if (state.link === link && current().path === subPath && (state.share || undefined) === share) void list();
      } catch (err) {
        ui.text.textContent = (err as Error).message;
        ui.row.dataset.state = 'error';
      }
    });
  }
}

const UPLOAD_ERRORS: Record<string, string> = {
  'no-perm': '没有上传权限', busy: '电脑正忙，请稍后', 'no-dir': '目标文件夹不可用', 'invalid-name': '文件名无效',
  'size-mismatch': '大小不符', timeout: '超时', 'no-recv': '接收中断',
};

// ---- start ----

function init() {
  initJoin();
  initPassword();
  $('refresh-button').addEventListener('click', () => void list());
  $('mkdir-button').addEventListener('click', () => void mkdir());
  const picker = $('file-input') as HTMLInputElement;
  $('upload-button').addEventListener('click', () => picker.click());
  picker.addEventListener('change', () => { if (picker.files && picker.files.length) startUploads(picker.files); picker.value = ''; });
  $('leave-button').addEventListener('click', () => { state.leaving = true; stopRetrying(); if (state.link) state.link.close(); else leaveToJoin(); });
  $('offline-cancel').addEventListener('click', () => { state.leaving = true; stopRetrying(); setStatus('已断开'); leaveToJoin(); });
  $('share-button').addEventListener('click', () => { if (admin) void admin.createShare(current().path); });
  for (const b of Array.from($('tabs').querySelectorAll('button'))) b.addEventListener('click', () => selectTab((b as HTMLElement).dataset.tab as Tab));
  listen((m) => {
    // The PC changed what is shared with this phone: its list is fetched again.
    if (m.type === 'user:share-updated') void loadMe().then(() => { if (!state.share && !state.isAdmin && state.tab === 'files') renderShares(); else void list(); });
  });
  watchErrors();
  setInterval(() => flushDiag(state.link), 5000);
  void expireOldDownloads().then((old) => { if (old.length) diag(`expired ${old.length} abandoned downloads`); }).catch(() => {});
  $('transfers-clear').addEventListener('click', () => {
    for (const el of Array.from($('transfers').children)) if ((el as HTMLElement).dataset.state) el.remove();
    if (!$('transfers').children.length) $('transfers-panel').hidden = true;
  });
  show('join');
}

document.addEventListener('DOMContentLoaded', init);
