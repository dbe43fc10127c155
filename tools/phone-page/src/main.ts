// The phone page: join a PC by its pairing code (with a 激活码 or a share link), prove the connection password
// when the PC asks for one, then browse, download, upload, delete and create folders over the data channel; play
// videos, see the PC's video wall, and, for the administrator, manage users, shares, codes and the PC's power.
// A channel that drops is joined again by itself, with a growing pause between attempts; so is a page that was
// reloaded or closed while joined, which also goes back to the folder it showed and offers to go on with the
// transfers it left unfinished. One tab of the page joins at a time: the device id is the page's identity.
import { Link, Message } from './link';
import { DownloadProgress, DownloadRequest, downloadKey, downloadWhenFree, expireOldDownloads, forget, rememberRequest, saveBlob, unfinishedDownloads } from './download';
import { upload, ConflictChoice } from './upload';
import { Player, PlaySource } from './player';
import { Viewer } from './viewer';
import { fileKind } from './names';
import { Wall, WallItem } from './wall';
import { Admin } from './admin';
import { diag, flushDiag, watchErrors } from './diag';
import { browserLabel } from './identity';

import { $, Child, actionSheet, formatSize, h, modal, nameView, setStatus, toast } from './ui';

const IMAGE_EXT = /\.(jpe?g|png|gif|webp|bmp)$/i;
const VIDEO_EXT = /\.(mp4|m4v|mkv|webm|mov|avi|3gp|3gpp|flv|wmv|ts|mpg|mpeg|rm|rmvb)$/i;

// ---- remembered identity ----

const KEY_DEVICE = 'mirohost.deviceId';
const KEY_PAIR = 'mirohost.pairCode';
const KEY_NAME = 'mirohost.name';
const KEY_NAME_ASKED = 'mirohost.nameAsked';
// Present while the page is joined (and after a reload, a closed tab or a drop): what joining again needs and where
// the user was. Gone after a kick, a refusal or the user's own "断开".
const KEY_SESSION = 'mirohost.session';
const KEY_UPLOADS = 'mirohost.uploads';

function deviceId(): string {
  let id = localStorage.getItem(KEY_DEVICE);
  if (!id) {
    const bytes = crypto.getRandomValues(new Uint8Array(12));
    id = `web-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
    localStorage.setItem(KEY_DEVICE, id);
  }
  return id;
}

// A device id the PC has removed is of no use any more: the next join starts as a new device.
function forgetDevice() { localStorage.removeItem(KEY_DEVICE); }

function deviceName(): string {
  return (localStorage.getItem(KEY_NAME) || '').trim() || browserLabel(navigator.userAgent);
}

interface Session { pairCode: string; linkShare: string; tab: Tab; share: string; crumbs: Crumb[] }

function readSession(): Session | null {
  try {
    const v = JSON.parse(localStorage.getItem(KEY_SESSION) || 'null');
    if (!v || typeof v.pairCode !== 'string' || !v.pairCode) return null;
    const crumbs = Array.isArray(v.crumbs) ? (v.crumbs as Crumb[]).filter((c) => c && typeof c.name === 'string' && typeof c.path === 'string') : [];
    return { pairCode: v.pairCode, linkShare: String(v.linkShare || ''), tab: v.tab === 'wall' || v.tab === 'admin' ? v.tab : 'files', share: String(v.share || ''), crumbs };
  } catch { return null; }
}

function saveSession() {
  if (!state.link || !state.pairCode) return;
  const s: Session = { pairCode: state.pairCode, linkShare: state.linkShare, tab: state.tab, share: state.share, crumbs: state.crumbs };
  localStorage.setItem(KEY_SESSION, JSON.stringify(s));
}

function clearSession() { localStorage.removeItem(KEY_SESSION); }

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
  viewer: null as Viewer | null,
  // The last join's details, for joining again after a drop; `leaving` when the user asked to disconnect,
  // `switching` while the page itself closes its link to join again at once (a new name, another code).
  lastJoin: null as { pairCode: string } | null,
  leaving: false,
  switching: false,
  // The code this join came with, until the page has told whether it made the phone the administrator.
  joinCode: '',
  // A wrong connection password: the PC sends the phone away, and the page joins again to ask once more.
  passwordDenied: false,
  unfinishedShown: false,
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
  $('settings-button').hidden = !inside;
  if (!inside) { $('notice').hidden = true; $('name-card').hidden = true; }
  document.body.dataset.view = view;
}

function selectTab(tab: Tab) {
  state.tab = tab;
  for (const b of Array.from($('tabs').querySelectorAll('button'))) b.setAttribute('aria-selected', String((b as HTMLElement).dataset.tab === tab));
  if (tab === 'files') show('browse');
  else if (tab === 'wall') { show('wall'); void wall.show(); }
  else if (admin) { show('admin'); void admin.show(); }
  saveSession();
}

// ---- joining ----

function initJoin() {
  const pair = $('pair') as HTMLInputElement;
  const code = $('code') as HTMLInputElement;
  pair.value = params.get('p') || localStorage.getItem(KEY_PAIR) || '';
  code.value = (params.get('c') || '').trim().toUpperCase();
  if (state.linkShare) {
    $('code-row').hidden = true;
    $('join-hint').textContent = '通过分享链接访问电脑上的共享文件夹';
  }
  $('join-form').addEventListener('submit', (e) => {
    e.preventDefault();
    void join(pair.value.trim().toUpperCase(), code.value.trim());
  });
}

// What the address asks for, else the session a reload or a closed tab left: a link with a pairing code and a
// share token or a 激活码 joins by itself; so does a page that was joined to the same PC before.
function autoJoin() {
  const pair = (params.get('p') || '').trim().toUpperCase();
  const code = (params.get('c') || '').trim();
  const s = readSession();
  const same = s && !code && (!pair || pair === s.pairCode) && (!state.linkShare || state.linkShare === s.linkShare);
  if (!s || !same) {
    clearSession();
    if (pair && (state.linkShare || code)) void join(pair, code);
    return;
  }
  state.linkShare = s.linkShare;
  state.tab = s.tab;
  state.share = s.share;
  state.crumbs = s.crumbs;
  state.lastJoin = { pairCode: s.pairCode };
  setStatus('正在重新连接…', 'busy');
  void join(s.pairCode, '', true).then((ok) => { if (!ok) scheduleRetry('无法连接电脑'); });
}

// The address keeps the pairing code and share token, not the code: a reload must not spend it again.
function dropCodeFromAddress() {
  if (!params.has('c')) return;
  params.delete('c');
  const q = params.toString();
  history.replaceState(history.state, '', `${location.pathname}${q ? `?${q}` : ''}${location.hash}`);
}

const REMOVED_TEXT = '这台手机已被电脑移除，已忘记它在这台电脑上的身份；再次加入需要新的激活码';
const BAD_LINK_TEXT = '共享链接无效或已取消，请向电脑的主人要新的链接';

// The end of a link the page will not join again by itself: a kick, a refusal, the user's own "断开".
function endSession(code: string, reason: string) {
  clearSession();
  state.lastJoin = null;
  if (code === 'REMOVED') {
    forgetDevice();
    // The header has room for a word; the join form says why.
    setStatus(state.linkShare ? '共享链接无效' : '已被电脑移除', 'error');
    $('join-error').textContent = state.linkShare ? BAD_LINK_TEXT : REMOVED_TEXT;
  } else {
    setStatus(reason, code === 'CLOSED' ? 'idle' : 'error');
  }
}

// Drops worth joining again for: the network, the server or the PC went away for a while. A refusal, a kick or
// the user's own "断开" are not.
const RETRY_CODES = new Set(['DISCONNECTED', 'CHANNEL_CLOSED', 'HOST_OFFLINE', 'CONNECT_FAILED', 'JOIN_TIMEOUT', 'MAINTENANCE']);
const RETRY_DELAYS_S = [1, 2, 4, 8, 16, 30, 30, 30];

async function join(pairCode: string, activationCode: string, again = false): Promise<boolean> {
  if (!pairCode) { setStatus('请输入配对码', 'error'); return false; }
  $('join-error').textContent = '';
  const button = $('join-button') as HTMLButtonElement;
  button.disabled = true;
  if (!again) setStatus('正在连接…', 'busy');
  const link = new Link();
  link.onState = (t) => setStatus(again ? `正在重新连接：${t}` : t, 'busy');
  try {
    await link.join({ server: location.origin, pairCode, deviceId: deviceId(), name: deviceName(), activationCode: activationCode || undefined, shareToken: state.linkShare || undefined });
  } catch (e) {
    const code = String((e as LinkErrorLike).code || '');
    diag(`join failed: ${code} ${(e as Error).message}`);
    button.disabled = false;
    if (again && RETRY_CODES.has(code)) return false;
    stopRetrying();
    if (RETRY_CODES.has(code)) setStatus((e as Error).message, 'error'); else endSession(code, (e as Error).message);
    leaveToJoin();
    return true;
  }
  button.disabled = false;
  localStorage.setItem(KEY_PAIR, pairCode);
  ($('pair') as HTMLInputElement).value = pairCode;
  state.link = link;
  state.pairCode = pairCode;
  state.lastJoin = { pairCode };
  state.leaving = false;
  if (activationCode) state.joinCode = activationCode;
  dropCodeFromAddress();
  saveSession();
  link.onMessage = (m) => { for (const fn of [...listeners]) fn(m); };
  link.onClose = (reason, code) => {
    state.link = null;
    diag(`channel closed: ${code} ${reason}`);
    if (state.switching) return;
    if (code === 'KICKED' && state.passwordDenied && state.lastJoin) { void askPasswordAgain(); return; }
    if (!state.leaving && RETRY_CODES.has(code) && state.lastJoin) { scheduleRetry(reason); return; }
    endSession(code, reason);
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
  state.viewer?.close();
  state.passwordDenied = false;
  state.joinCode = '';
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

// Joins again after the PC sent a wrong password's device away: the password form stays, with its error.
async function askPasswordAgain() {
  const last = state.lastJoin!;
  const ok = await join(last.pairCode, '', true);
  if (!ok) scheduleRetry('与电脑的连接已断开');
}

// Closes the link and joins again at once, with a new name or another code.
async function joinAnew(activationCode: string) {
  const last = state.lastJoin;
  if (!last) return;
  state.switching = true;
  try { state.link?.close(); } finally { state.switching = false; }
  state.link = null;
  const ok = await join(last.pairCode, activationCode, !activationCode);
  if (!ok) scheduleRetry('与电脑的连接已断开');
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
    // After a wrong password the form stays as it is: the user may be typing the next try already.
    if (state.passwordDenied && document.body.dataset.view === 'password') return;
    $('password-error').textContent = '';
    show('password');
    ($('password') as HTMLInputElement).value = '';
    $('password').focus();
    return;
  }
  enter(again);
}

// Past the password, if any: the files (or where the user was), then what the join itself has to say.
function enter(again: boolean) {
  state.passwordDenied = false;
  if (again && state.crumbs.length) resumeBrowsing(); else startBrowsing();
  if (state.joinCode && !state.isAdmin && !state.linkShare) {
    notice('激活码无效或已使用，已作为普通用户加入', [['换一个激活码', () => void askCode()]]);
  }
  state.joinCode = '';
  askName();
  void showUnfinished();
}

function notice(text: string, actions: [string, () => void][]) {
  $('notice-text').textContent = text;
  $('notice-actions').replaceChildren(...actions.map(([label, fn]) => h('button', { type: 'button', onclick: fn }, label)),
    h('button', { type: 'button', className: 'link', onclick: () => { $('notice').hidden = true; } }, '知道了'));
  $('notice').hidden = false;
}

async function askCode() {
  const input = h('input', { type: 'text', id: 'new-code', autocomplete: 'off', autocapitalize: 'characters', spellcheck: 'false', placeholder: '电脑或管理员给你的激活码' });
  const v = await modal('换一个激活码', h('div', { className: 'form' }, h('label', { for: 'new-code' }, '激活码'), input),
    [{ text: '取消', value: 'no' }, { text: '加入', value: 'yes', primary: true }]);
  const code = input.value.trim();
  if (v !== 'yes' || !code) return;
  $('notice').hidden = true;
  await joinAnew(code);
}

// At the first join: the name the PC shows for this phone, so two browsers are not both "浏览器".
function askName() {
  if (localStorage.getItem(KEY_NAME_ASKED)) return;
  localStorage.setItem(KEY_NAME_ASKED, '1');
  ($('name-input') as HTMLInputElement).value = deviceName();
  $('name-card').hidden = false;
}

// A new name reaches the PC with a join: the page joins again at once, where it is.
async function rename(name: string) {
  const clean = name.trim().slice(0, 40);
  if (!clean || clean === deviceName()) return;
  localStorage.setItem(KEY_NAME, clean);
  toast('名称已保存');
  if (state.link) await joinAnew('');
}

function openSettings() {
  const input = h('input', { type: 'text', id: 'settings-name', maxlength: '40', autocomplete: 'off' });
  input.value = deviceName();
  void modal('设置', h('div', { className: 'form' },
    h('label', { for: 'settings-name' }, '这台手机的名称'), input,
    h('p', { className: 'hint' }, '电脑上的用户列表里显示这个名称。')),
  [{ text: '取消', value: 'no' }, { text: '保存', value: 'yes', primary: true }]).then((v) => { if (v === 'yes') void rename(input.value); });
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

// The link, once the join under way has opened it.
async function linkSoon(timeoutMs: number): Promise<Link | null> {
  for (let waited = 0; !state.link && waited < timeoutMs; waited += 200) await new Promise((r) => setTimeout(r, 200));
  return state.link;
}

function initPassword() {
  $('password-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const error = $('password-error');
    const password = ($('password') as HTMLInputElement).value;
    // Between a wrong password and the join that follows it there is no link for a moment.
    const link = await linkSoon(15000);
    if (!link) { error.textContent = '与电脑的连接已断开，请稍后再试'; return; }
    try {
      const r = await link.waitForAny(['auth:ok', 'auth:denied'], () => link.send({ type: 'auth:verify', password }));
      // The PC tells a device its rights only once the password is proven.
      if (r.type === 'auth:ok') { error.textContent = ''; await loadMe(); enter(true); return; }
      state.passwordDenied = true;
      error.textContent = String(r.error || '连接密码错误');
      ($('password') as HTMLInputElement).value = '';
      setStatus(error.textContent, 'error');
    } catch (err) {
      error.textContent = (err as Error).message;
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
  saveSession();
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
    saveSession();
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
    const kind = fileKind(e.name);
    const icon = h('span', { className: `icon ${dir ? 'folder' : IMAGE_EXT.test(e.name) ? 'image' : VIDEO_EXT.test(e.name) ? 'video' : kind.kind === 'file' ? 'file' : `kind-${kind.kind}`}`, 'data-label': kind.label || undefined, 'aria-hidden': 'true' });
    if (!dir && IMAGE_EXT.test(e.name)) thumbs.push([icon, e]);
    const video = !dir && VIDEO_EXT.test(e.name);
    const picture = !dir && IMAGE_EXT.test(e.name);
    // Every action of a row sits behind one "⋯": the name keeps the row's width, and 删除 is never one stray tap
    // away.
    const actions: { text: string; act: string; danger?: boolean; run: () => void }[] = [];
    if (video && can('download')) actions.push({ text: '播放', act: 'play', run: () => playEntry(e) });
    if (!dir && can('download')) actions.push({ text: '下载', act: 'dl', run: () => void startDownload(e) });
    if (can('delete') && inFolder) actions.push({ text: '删除', act: 'del', danger: true, run: () => void remove(e) });
    const more = actions.length > 0 && h('button', { className: 'more', type: 'button', title: '更多操作', 'aria-label': `更多操作 ${e.name}`, 'aria-haspopup': 'dialog',
      onclick: async () => { const act = await actionSheet(e.name, actions); actions.find((a) => a.act === act)?.run(); } }, '⋯');
    return h('li', { className: 'entry', 'data-type': e.type, 'data-path': e.path, 'data-name': e.name },
      h('button', { className: 'open', type: 'button', onclick: () => {
        if (dir) { state.crumbs.push({ name: e.name, path: e.path }); void list(); } else if (video && can('download')) playEntry(e); else if (picture && can('download')) view(e); else if (can('download')) void startDownload(e);
      } }, icon, nameView(e.name, 'name'), h('span', { className: 'meta' }, dir ? '' : formatSize(e.size || 0))),
      more);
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
  const row = h('li', { className: 'transfer', 'data-kind': kind, 'data-name': name },
    h('div', { className: 'tline' }, nameView(name, 'tname', kind === 'down' ? '↓ ' : '↑ '), text),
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
  rememberRequest(req);
  const size = req.size;
  let started = 0;
  let firstBytes = 0;
  enqueue(async () => {
    const link = state.link;
    if (!link) { failRow(ui, '未连接', () => downloadToPhone(req)); return; }
    try {
      let drawn = 0;
      const progress = (p: DownloadProgress) => {
        const got = p.resumed + p.received;
        const now = performance.now();
        if (!started) { started = now; firstBytes = p.received; }
        if (p.store) ui.row.dataset.store = p.store;
        // Drawn a few times a second: chunks come hundreds of times a second, the row cannot show that anyway.
        if (now - drawn < 100 && got < size) return;
        drawn = now;
        const secs = (now - started) / 1000;
        const rate = secs > 0.5 ? ` · ${((p.received - firstBytes) / 1048576 / secs).toFixed(1)} MB/s` : '';
        ui.bar.style.width = `${size ? Math.min(100, (got * 100) / size) : 100}%`;
        ui.text.textContent = `${formatSize(got)} / ${formatSize(size)}${p.resumed ? '（续传）' : ''}${rate}`;
      };
      const blob = await downloadWhenFree(link, req, progress, () => { ui.text.textContent = '电脑正忙，稍后自动重试…'; });
      const secs = started ? (performance.now() - started) / 1000 : 0;
      ui.row.dataset.seconds = secs.toFixed(3);
      ui.bar.style.width = '100%';
      ui.text.textContent = '已完成';
      ui.row.dataset.state = 'done';
      saveBlob(blob, req.name);
      // Kept a while after saving: the browser reads the saved file from them, and a file of the private file
      // system, unlike IndexedDB's pieces, is gone for a reader once removed (a large save on a slow phone takes
      // minutes). What a closed page leaves is cleared with the abandoned downloads.
      setTimeout(() => void forget(downloadKey(req)).catch(() => {}), 10 * 60000);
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

// What a reload, a closed tab or a drop left unfinished, once per visit: downloads go on from the bytes this page
// holds, uploads from the PC's partial file once the same file is picked again (a page cannot keep a picked file).
async function showUnfinished() {
  if (state.unfinishedShown) return;
  state.unfinishedShown = true;
  const downloads = await unfinishedDownloads().catch(() => []);
  for (const { req, held } of downloads) {
    if (req.share && req.share !== state.share && req.share !== state.linkShare && !state.myShares.some((s) => s.token === req.share)) continue;
    const ui = transferRow(req.name, 'down');
    ui.row.dataset.state = 'unfinished';
    ui.bar.style.width = `${req.size ? Math.min(100, (held * 100) / req.size) : 0}%`;
    ui.text.textContent = `未完成：${formatSize(held)} / ${formatSize(req.size)}`;
    ui.row.querySelector('.tline')!.append(h('button', { type: 'button', className: 'retry resume', onclick: () => { ui.row.remove(); downloadToPhone(req); } }, '继续'));
  }
  for (const u of storedUploads()) {
    const ui = transferRow(u.name, 'up');
    ui.row.dataset.state = 'unfinished';
    ui.text.textContent = `未完成（${formatSize(u.size)}）：选同一个文件，从电脑上已收到的部分接着传`;
    ui.row.querySelector('.tline')!.append(h('button', { type: 'button', className: 'retry resume', onclick: () => resumeUpload(u, ui.row) }, '继续'));
  }
}

interface StoredUpload { key: string; name: string; size: number; subPath: string; share?: string }

function storedUploads(): StoredUpload[] {
  try {
    const v = JSON.parse(localStorage.getItem(KEY_UPLOADS) || '[]');
    return Array.isArray(v) ? v.filter((u) => u && typeof u.name === 'string' && typeof u.subPath === 'string' && Number.isFinite(u.size)) : [];
  } catch { return []; }
}

function keepUpload(u: StoredUpload | null, drop?: string) {
  const list = storedUploads().filter((x) => x.key !== drop && (!u || x.key !== u.key));
  if (u) list.push(u);
  localStorage.setItem(KEY_UPLOADS, JSON.stringify(list));
}

// The same file again, picked by the user, goes on where the PC's partial file ends.
function resumeUpload(u: StoredUpload, row: HTMLElement) {
  const picker = h('input', { type: 'file', id: 'resume-input', hidden: true });
  picker.addEventListener('change', () => {
    const file = picker.files && picker.files[0];
    picker.remove();
    if (!file) return;
    if (file.name !== u.name || file.size !== u.size) { toast(`请选择原来的文件：${u.name}（${formatSize(u.size)}）`); return; }
    row.remove();
    startUploads([file], u.subPath, u.share);
  });
  document.body.append(picker);
  picker.click();
}

// ---- playing ----

function playEntry(e: Entry) {
  play({ kind: 'file', path: e.path, share: state.share || undefined, name: e.name, size: e.size || 0 });
}

// A picture opens in the viewer, with the folder's other pictures a swipe away.
function view(e: Entry) {
  const pictures = state.entries.filter((x) => x.type !== 'directory' && IMAGE_EXT.test(x.name));
  const req = (x: Entry): DownloadRequest => ({ path: x.path, name: x.name, size: x.size || 0, share: state.share || undefined });
  state.viewer?.close();
  state.viewer = new Viewer({ link: () => state.link, exclusive, download: downloadToPhone, diag }, pictures.map(req), Math.max(0, pictures.indexOf(e)),
    () => { state.viewer = null; });
}

function play(src: PlaySource) {
  if (state.player) state.player.close();
  state.player = new Player({ link: () => state.link, exclusive, diag }, src, () => { state.player = null; });
}

async function chooseConflict(name: string): Promise<ConflictChoice> {
  const v = await modal('文件已存在', h('p', {}, `电脑上已有“${name}”，要怎么处理？`),
    [{ text: '跳过', value: 'skip' }, { text: '重命名保存', value: 'rename', primary: true }, { text: '覆盖', value: 'overwrite' }]);
  return v as ConflictChoice;
}

function startUploads(files: FileList | File[], subPath = current().path, share = state.share || undefined) {
  for (const file of Array.from(files)) {
    const ui = transferRow(file.name, 'up');
    const kept: StoredUpload = { key: `${share || ''}|${subPath}|${file.name}|${file.size}`, name: file.name, size: file.size, subPath, share };
    keepUpload(kept);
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
        // Settled either way: only a cut connection leaves the PC's partial file to go on from.
        keepUpload(null, kept.key);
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
  $('settings-button').addEventListener('click', openSettings);
  $('name-save').addEventListener('click', () => { $('name-card').hidden = true; void rename(($('name-input') as HTMLInputElement).value); });
  $('name-skip').addEventListener('click', () => { $('name-card').hidden = true; });
  $('refresh-button').addEventListener('click', () => void list());
  $('mkdir-button').addEventListener('click', () => void mkdir());
  const picker = $('file-input') as HTMLInputElement;
  $('upload-button').addEventListener('click', () => picker.click());
  picker.addEventListener('change', () => { if (picker.files && picker.files.length) startUploads(picker.files); picker.value = ''; });
  $('leave-button').addEventListener('click', () => { state.leaving = true; stopRetrying(); if (state.link) state.link.close(); else { endSession('CLOSED', '已断开'); leaveToJoin(); } });
  $('offline-cancel').addEventListener('click', () => { state.leaving = true; stopRetrying(); endSession('CLOSED', '已断开'); leaveToJoin(); });
  $('share-button').addEventListener('click', () => { if (admin) void admin.createShare(current().path); });
  for (const b of Array.from($('tabs').querySelectorAll('button'))) b.addEventListener('click', () => selectTab((b as HTMLElement).dataset.tab as Tab));
  listen((m) => {
    // The PC changed what is shared with this phone: its list is fetched again.
    if (m.type === 'user:share-updated') void loadMe().then(() => { if (!state.share && !state.isAdmin && state.tab === 'files') renderShares(); else void list(); });
    // The PC made this phone the administrator (a code's request confirmed on the PC): the computer opens up. Only
    // a pushed list counts (it has no "adminDeviceId"): the answer to the page's own "user:list" passes here too.
    if (m.type === 'user:list-result' && !('adminDeviceId' in m) && m.isAdmin === true && !state.isAdmin && state.link && document.body.dataset.view !== 'password') {
      state.isAdmin = true;
      $('notice').hidden = true;
      toast('已成为管理员');
      startBrowsing();
    }
  });
  watchErrors();
  setInterval(() => flushDiag(state.link), 5000);
  void expireOldDownloads().then((old) => { if (old.length) diag(`expired ${old.length} abandoned downloads`); }).catch(() => {});
  $('transfers-clear').addEventListener('click', () => {
    for (const el of Array.from($('transfers').children)) if ((el as HTMLElement).dataset.state) el.remove();
    if (!$('transfers').children.length) $('transfers-panel').hidden = true;
  });
  show('join');
  void holdTab().then(autoJoin);
}

// One tab joins with this profile's device id. Where Web Locks exist (localhost, HTTPS) the page holds a lock for
// its lifetime and a second tab waits for it; on plain HTTP from a LAN address a BroadcastChannel asks the other
// tabs instead. A reload releases the lock as the old page goes, so only a wait longer than that says so.
function holdTab(): Promise<void> {
  const elsewhere = () => { show('join'); $('view-join').hidden = true; $('view-elsewhere').hidden = false; setStatus('已在其他标签页打开'); };
  const taken = () => { $('view-elsewhere').hidden = true; if (document.body.dataset.view === 'join') $('view-join').hidden = false; setStatus('未连接'); };
  const locks = (navigator as Navigator & { locks?: LockManager }).locks;
  if (locks && typeof locks.request === 'function') {
    return new Promise((resolve) => {
      const timer = setTimeout(elsewhere, 1500);
      void locks.request('mirohost-page', () => {
        clearTimeout(timer);
        taken();
        resolve();
        return new Promise<void>(() => {});
      });
    });
  }
  if (typeof BroadcastChannel === 'undefined') return Promise.resolve();
  return new Promise((resolve) => {
    const bc = new BroadcastChannel('mirohost-page');
    let active = false;
    let answered = false;
    bc.onmessage = (e) => {
      if (e.data === 'who' && active) bc.postMessage('here');
      else if (e.data === 'here') answered = true;
    };
    const ask = () => {
      answered = false;
      bc.postMessage('who');
      setTimeout(() => {
        if (answered) { elsewhere(); setTimeout(ask, 2000); return; }
        active = true;
        taken();
        resolve();
      }, 400);
    };
    ask();
  });
}

document.addEventListener('DOMContentLoaded', init);
