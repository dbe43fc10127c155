// The administrator's pages: users (disconnect, remove), shares (create with the share link's QR code, change
// permissions, remove), 激活码 (create, revoke), this phone's connection password (set, change), and the PC's
// power (shut down, restart, cancel) and automatic logon. The PC decides; the page shows its replies' texts.
import qrcode from 'qrcode-generator';
import type { Link, Message } from './link';
import { $, h, modal, toast } from './ui';

export interface AdminContext {
  link: () => Link | null;
  pairCode: () => string;
  listen: (fn: (m: Message) => void) => () => void;
}

interface User { deviceId: string; name: string; remark?: string; isAdmin?: boolean; shareOnly?: boolean; online?: boolean; joinedAt?: number; shares?: Share[]; passwordHash?: string }
export interface Share { token: string; folder: string; perms: string[]; targetDeviceId?: string; remark?: string }

const PERMS: [string, string][] = [['download', '下载'], ['upload', '上传'], ['delete', '删除']];
const SECTIONS: [string, string][] = [['users', '用户'], ['shares', '共享'], ['codes', '激活码'], ['password', '连接密码'], ['power', '电源']];

export function shareName(s: Share): string {
  if (s.remark) return s.remark;
  const i = s.folder.lastIndexOf('/');
  return i >= 0 ? s.folder.slice(i + 1) || s.folder : s.folder;
}

export function shareLink(pairCode: string, token: string): string {
  return `${location.origin}/tool?p=${encodeURIComponent(pairCode)}&s=${encodeURIComponent(token)}`;
}

// The QR code of a text as an SVG image.
export function qrImage(text: string): HTMLImageElement {
  const qr = qrcode(0, 'M');
  qr.addData(text);
  qr.make();
  const img = new Image();
  img.className = 'qr';
  img.alt = text;
  img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(qr.createSvgTag({ cellSize: 4, margin: 4, scalable: true }))}`;
  return img;
}

// A page served over plain HTTP from a LAN address has no clipboard: the link is shown selected, to copy by hand.
async function copyByHand(url: string): Promise<void> {
  const input = h('input', { type: 'text', id: 'copy-link', readonly: true });
  input.value = url;
  const shown = modal('复制链接', h('div', { className: 'form' }, input,
    h('p', { className: 'hint' }, '这个页面不是通过 HTTPS 打开的，浏览器不让网页写入剪贴板。请长按上面的链接，全选后复制。')),
  [{ text: '完成', value: 'ok', primary: true }]);
  input.select();
  await shown;
}

function fmtDate(ms?: number): string {
  if (!ms) return '';
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

export class Admin {
  private section = 'users';
  private users: User[] = [];
  private myDeviceId = '';
  private shares: Share[] = [];
  private codes: { code: string; state: string }[] = [];
  private powerLog: { text: string; kind: string }[] = [];

  constructor(private ctx: AdminContext) {
    $('admin-tabs').replaceChildren(...SECTIONS.map(([k, text]) => h('button', { type: 'button', className: 'chip', 'data-section': k,
      'aria-pressed': String(k === this.section), onclick: () => { this.section = k; this.render(); void this.refresh(); } }, text)));
    // Replies that come late or unasked: the second power answer, a changed user list.
    ctx.listen((m) => {
      if (m.type === 'user:power-result') this.onPower(m);
      else if (m.type === 'user:list-result' && m.isAdmin === true && Array.isArray(m.users)) { this.take(m); this.render(); }
    });
  }

  async show(): Promise<void> { this.render(); await this.refresh(); }

  async refresh(): Promise<void> {
    const link = this.ctx.link();
    if (!link) return;
    try {
      const r = await link.request({ type: 'user:list' }, 'user:list-result');
      this.take(r);
      if (this.section === 'power') await this.autoLoginStatus();
      this.render();
    } catch (e) { toast((e as Error).message); }
  }

  private take(r: Message): void {
    this.users = Array.isArray(r.users) ? (r.users as User[]) : [];
    if (typeof r.myDeviceId === 'string' && r.myDeviceId) this.myDeviceId = r.myDeviceId;
    if (Array.isArray(r.shares)) this.shares = r.shares as Share[];
  }

  private render(): void {
    for (const b of Array.from($('admin-tabs').children)) b.setAttribute('aria-pressed', String((b as HTMLElement).dataset.section === this.section));
    const body = $('admin-body');
    body.dataset.section = this.section;
    if (this.section === 'users') body.replaceChildren(this.renderUsers());
    else if (this.section === 'shares') body.replaceChildren(this.renderShares());
    else if (this.section === 'codes') body.replaceChildren(this.renderCodes());
    else if (this.section === 'password') body.replaceChildren(this.renderPassword());
    else body.replaceChildren(this.renderPower());
  }

  // ---- users ----

  private renderUsers(): HTMLElement {
    return h('ul', { className: 'rows', id: 'user-list' }, ...this.users.map((u) => h('li', { className: 'row', 'data-device': u.deviceId },
      h('div', { className: 'row-main' },
        h('span', { className: 'row-title' }, u.remark || u.name,
          u.isAdmin ? h('span', { className: 'badge admin' }, '管理员') : null,
          u.shareOnly ? h('span', { className: 'badge' }, '共享用户') : null),
        h('span', { className: 'row-sub' }, `${u.online ? '在线' : '离线'}${u.joinedAt ? ` · 加入于 ${fmtDate(u.joinedAt)}` : ''}${u.shares && u.shares.length ? ` · ${u.shares.length} 个共享` : ''}`)),
      u.isAdmin ? null : h('div', { className: 'row-acts' },
        u.online ? h('button', { type: 'button', className: 'kick', onclick: () => void this.userAction(u, 'user:kick', 'user:kick-result') }, '断开') : null,
        h('button', { type: 'button', className: 'remove danger-text', onclick: () => void this.userAction(u, 'user:remove', 'user:remove-result') }, '移除')))));
  }

  private async userAction(u: User, type: string, reply: string): Promise<void> {
    const link = this.ctx.link();
    if (!link) return;
    if (type === 'user:remove') {
      const ok = await modal('移除用户', h('p', {}, `移除“${u.remark || u.name}”？它的共享也会一并删除，再次加入需要新的激活码或共享码。`),
        [{ text: '取消', value: 'no' }, { text: '移除', value: 'yes', primary: true, danger: true }]);
      if (ok !== 'yes') return;
    }
    try {
      const r = await link.request({ type, deviceId: u.deviceId }, reply);
      toast(r.ok === true ? (type === 'user:kick' ? '已断开' : '已移除') : String(r.error || '操作失败'));
      await this.refresh();
    } catch (e) { toast((e as Error).message); }
  }

  // ---- shares ----

  private renderShares(): HTMLElement {
    const byDevice = new Map(this.users.map((u) => [u.deviceId, u.remark || u.name]));
    const list = h('ul', { className: 'rows', id: 'share-list' }, ...this.shares.map((s) => h('li', { className: 'row share', 'data-token': s.token },
      h('div', { className: 'row-main' },
        h('span', { className: 'row-title' }, shareName(s)),
        h('span', { className: 'row-sub' }, `${s.folder} · ${s.targetDeviceId ? `仅 ${byDevice.get(s.targetDeviceId) || s.targetDeviceId}` : '公开链接'}`),
        h('div', { className: 'perms' }, ...PERMS.map(([p, text]) => {
          const box = h('input', { type: 'checkbox', 'data-perm': p });
          box.checked = s.perms.includes(p);
          box.addEventListener('change', () => void this.updatePerms(s, p, box.checked));
          return h('label', { className: 'perm' }, box, text);
        }))),
      h('div', { className: 'row-acts' },
        h('button', { type: 'button', className: 'qr-button', onclick: () => void this.showQr(s) }, '二维码'),
        h('button', { type: 'button', className: 'remove danger-text', onclick: () => void this.removeShare(s) }, '删除')))));
    return h('div', {},
      h('div', { className: 'section-head' }, h('h3', {}, '共享文件夹'), h('button', { type: 'button', className: 'primary', id: 'share-new', onclick: () => void this.createShare('') }, '新建共享')),
      this.shares.length ? list : h('p', { className: 'hint' }, '还没有共享。在“文件”里打开一个文件夹，点“共享”，或在这里新建。'));
  }

  // Asks for the folder (prefilled from the one being browsed), permissions and an optional device.
  async createShare(folder: string): Promise<void> {
    const link = this.ctx.link();
    if (!link) return;
    const input = h('input', { type: 'text', id: 'share-folder', autocomplete: 'off', placeholder: '电脑上的文件夹路径' });
    input.value = folder;
    const boxes = PERMS.map(([p, text]) => {
      const box = h('input', { type: 'checkbox', 'data-perm': p });
      box.checked = p === 'download';
      return [p, box, h('label', { className: 'perm' }, box, text)] as const;
    });
    const target = h('select', { id: 'share-target' }, h('option', { value: '' }, '公开（持链接即可访问）'),
      ...this.users.filter((u) => !u.isAdmin).map((u) => h('option', { value: u.deviceId }, `仅 ${u.remark || u.name}`)));
    const ok = await modal('新建共享', h('div', { className: 'form' },
      h('label', { for: 'share-folder' }, '文件夹'), input,
      h('label', {}, '权限'), h('div', { className: 'perms' }, ...boxes.map((b) => b[2])),
      h('label', { for: 'share-target' }, '给谁'), target),
    [{ text: '取消', value: 'no' }, { text: '创建', value: 'yes', primary: true }]);
    if (ok !== 'yes' || !input.value.trim()) return;
    const req: Record<string, unknown> = { type: 'user:create-share', folder: input.value.trim(), perms: boxes.filter((b) => b[1].checked).map((b) => b[0]) };
    if (target.value) req.deviceId = target.value;
    try {
      const r = await link.request(req, 'user:share-result');
      if (r.ok !== true || !r.share) { toast(String(r.error || '创建失败')); return; }
      await this.refresh();
      await this.showQr(r.share as Share);
    } catch (e) { toast((e as Error).message); }
  }

  private async showQr(s: Share): Promise<void> {
    const url = shareLink(this.ctx.pairCode(), s.token);
    const text = h('p', { className: 'link-text', id: 'share-link' }, url);
    const v = await modal(`共享“${shareName(s)}”`, h('div', { className: 'qr-box' }, qrImage(url), text,
      h('p', { className: 'hint' }, s.targetDeviceId ? '只有指定的设备能用这个共享。' : '用手机扫码或打开链接即可访问这个文件夹。')),
    [{ text: '复制链接', value: 'copy' }, { text: '完成', value: 'ok', primary: true }]);
    if (v === 'copy') {
      try { await navigator.clipboard.writeText(url); toast('已复制'); } catch { await copyByHand(url); }
    }
  }

  private async updatePerms(s: Share, perm: string, on: boolean): Promise<void> {
    const link = this.ctx.link();
    if (!link) return;
    const perms = PERMS.map(([p]) => p).filter((p) => (p === perm ? on : s.perms.includes(p)));
    try {
      const r = await link.request({ type: 'user:update-share', token: s.token, perms }, 'user:share-result');
      if (r.ok === true) { s.perms = perms; toast('权限已更新'); } else toast(String(r.error || '修改失败'));
    } catch (e) { toast((e as Error).message); }
    await this.refresh();
  }

  private async removeShare(s: Share): Promise<void> {
    const link = this.ctx.link();
    if (!link) return;
    const ok = await modal('删除共享', h('p', {}, `不再共享“${shareName(s)}”？文件夹本身不会被删除。`),
      [{ text: '取消', value: 'no' }, { text: '删除', value: 'yes', primary: true, danger: true }]);
    if (ok !== 'yes') return;
    try {
      const r = await link.request({ type: 'user:remove-share', token: s.token }, 'user:share-result');
      toast(r.ok === true ? '已删除共享' : String(r.error || '删除失败'));
      await this.refresh();
    } catch (e) { toast((e as Error).message); }
  }

  // ---- codes ----

  private renderCodes(): HTMLElement {
    return h('div', {},
      h('div', { className: 'section-head' }, h('h3', {}, '激活码'), h('button', { type: 'button', className: 'primary', id: 'code-new', onclick: () => void this.createCode() }, '生成激活码')),
      h('p', { className: 'hint' }, '新手机第一次连接时填入激活码。激活码 24 小时内有效，只能使用一次。'),
      h('ul', { className: 'rows', id: 'code-list' }, ...this.codes.map((c) => h('li', { className: 'row', 'data-code': c.code },
        h('div', { className: 'row-main' }, h('span', { className: 'row-title code' }, c.code), h('span', { className: 'row-sub' }, c.state)),
        c.state === '可用' ? h('div', { className: 'row-acts' }, h('button', { type: 'button', className: 'revoke danger-text', onclick: () => void this.revokeCode(c) }, '撤销')) : null))));
  }

  private async createCode(): Promise<void> {
    const link = this.ctx.link();
    if (!link) return;
    try {
      const r = await link.request({ type: 'user:create-code' }, 'user:code-result');
      if (r.ok === true && typeof r.code === 'string') this.codes.unshift({ code: r.code, state: '可用' });
      else toast(String(r.error || '生成失败'));
      this.render();
    } catch (e) { toast((e as Error).message); }
  }

  private async revokeCode(c: { code: string; state: string }): Promise<void> {
    const link = this.ctx.link();
    if (!link) return;
    try {
      const r = await link.request({ type: 'user:revoke-code', code: c.code }, 'user:code-result');
      c.state = r.ok === true ? '已撤销' : String(r.error || '撤销失败');
      this.render();
    } catch (e) { toast((e as Error).message); }
  }

  // ---- connection password ----

  // The PC keeps only the password's salted hash; the user record says whether there is one. The PC takes 6 to 16
  // characters and has no way to go back to none: a password can be changed, not cleared.
  private renderPassword(): HTMLElement {
    const me = this.users.find((u) => u.deviceId === this.myDeviceId);
    const has = !!(me && me.passwordHash);
    const field = (id: string, label: string, auto: string) => {
      const input = h('input', { type: 'password', id, autocomplete: auto, maxlength: '16' });
      return [h('label', { for: id }, label), input] as const;
    };
    const old = field('pwd-old', '当前密码', 'current-password');
    const next = field('pwd-new', '新密码（6-16 位）', 'new-password');
    const again = field('pwd-again', '再输一次新密码', 'new-password');
    const error = h('p', { className: 'form-error', id: 'pwd-error', role: 'alert' });
    const form = h('form', { className: 'form', id: 'pwd-form', autocomplete: 'off' },
      ...(has ? old : []), ...next, ...again, error,
      h('button', { type: 'submit', className: 'primary', id: 'pwd-submit' }, has ? '修改密码' : '设置密码'));
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      if (next[1].value !== again[1].value) { error.textContent = '两次输入的新密码不一致'; return; }
      void this.changePassword(has ? old[1].value : '', next[1].value, has, error);
    });
    return h('div', {},
      h('h3', {}, '连接密码'),
      h('p', { className: 'hint' }, '知道配对码的人都能以普通用户加入；设了连接密码，用这台手机的身份连接时都要先输入它。建议设置。'),
      h('p', { className: 'pwd-state', id: 'pwd-state', 'data-set': String(has) }, has ? '这台手机已设置连接密码。' : '这台手机还没有设置连接密码。'),
      form,
      has ? h('p', { className: 'hint' }, '电脑端不能取消已设置的密码，只能改成新的密码。') : null);
  }

  private async changePassword(oldPassword: string, newPassword: string, had: boolean, error: HTMLElement): Promise<void> {
    const link = this.ctx.link();
    if (!link) return;
    try {
      const r = await link.request({ type: 'auth:change-pwd', oldPassword, newPassword }, 'auth:pwd-result');
      if (r.ok !== true) { error.textContent = String(r.error || '修改失败'); return; }
      toast(had ? '连接密码已修改' : '连接密码已设置');
      await this.refresh();
    } catch (e) { error.textContent = (e as Error).message; }
  }

  // ---- power ----

  private autoLogin: Message | null = null;

  private renderPower(): HTMLElement {
    const al = this.autoLogin;
    const alText = !al ? '正在查询…' : al.ok !== true ? String(al.error || '查询失败')
      : `${al.enabled === true ? '已开启' : '未开启'}${al.elevated === true ? '' : '（电脑端未以管理员身份运行，无法远程修改）'}`;
    return h('div', {},
      h('h3', {}, '远程电源'),
      h('p', { className: 'hint' }, '关机和重启在 15 秒后执行，期间可以取消。'),
      h('div', { className: 'power-buttons' },
        h('button', { type: 'button', className: 'danger', id: 'power-shutdown', onclick: () => void this.power('shutdown') }, '关机'),
        h('button', { type: 'button', className: 'primary', id: 'power-reboot', onclick: () => void this.power('reboot') }, '重启'),
        h('button', { type: 'button', id: 'power-cancel', onclick: () => void this.power('cancel') }, '取消')),
      h('ul', { className: 'power-log', id: 'power-log', 'aria-live': 'polite' }, ...this.powerLog.map((l) => h('li', { 'data-kind': l.kind }, l.text))),
      h('h3', {}, '自动登录'),
      h('p', { className: 'hint', id: 'autologin-state' }, `电脑重启后自动登录 Windows：${alText}`),
      h('div', { className: 'power-buttons' },
        h('button', { type: 'button', id: 'autologin-enable', onclick: () => void this.setAutoLogin(true) }, '开启'),
        h('button', { type: 'button', id: 'autologin-disable', onclick: () => void this.setAutoLogin(false) }, '关闭')));
  }

  private logPower(text: string, kind: string): void {
    this.powerLog.unshift({ text: `${new Date().toLocaleTimeString()} ${text}`, kind });
    this.powerLog.length = Math.min(this.powerLog.length, 8);
    if (this.section === 'power') this.render();
  }

  private async power(action: string): Promise<void> {
    const link = this.ctx.link();
    if (!link) return;
    if (action !== 'cancel') {
      const what = action === 'reboot' ? '重启' : '关机';
      const ok = await modal(`${what}电脑`, h('p', {}, `电脑将在 15 秒后${what}，未保存的工作会丢失。`),
        [{ text: '取消', value: 'no' }, { text: what, value: 'yes', primary: true, danger: action === 'shutdown' }]);
      if (ok !== 'yes') return;
    }
    try { link.send({ type: 'user:power', action }); } catch (e) { this.logPower((e as Error).message, 'error'); }
  }

  private onPower(m: Message): void {
    if (m.ok !== true) { this.logPower(String(m.error || '操作失败'), 'error'); return; }
    const what = m.action === 'reboot' ? '重启' : m.action === 'shutdown' ? '关机' : '';
    this.logPower(what ? `电脑已受理，将在 ${Number(m.delaySeconds) || 15} 秒后${what}` : '已取消关机/重启', 'ok');
  }

  private async autoLoginStatus(): Promise<void> {
    const link = this.ctx.link();
    if (!link) return;
    try { this.autoLogin = await link.request({ type: 'user:auto-login', action: 'status' }, 'user:auto-login-result', undefined, 20000); } catch { /* shown as unknown */ }
  }

  private async setAutoLogin(enable: boolean): Promise<void> {
    const link = this.ctx.link();
    if (!link) return;
    const req: Record<string, unknown> = { type: 'user:auto-login', action: enable ? 'enable' : 'disable' };
    if (enable) {
      const input = h('input', { type: 'password', id: 'autologin-password', autocomplete: 'off', placeholder: 'Windows 登录密码' });
      const ok = await modal('开启自动登录', h('div', { className: 'form' }, h('p', {}, '输入电脑当前 Windows 用户的登录密码。密码只保存在电脑的系统密钥中。'), input),
        [{ text: '取消', value: 'no' }, { text: '开启', value: 'yes', primary: true }]);
      if (ok !== 'yes') return;
      req.password = input.value;
    }
    try {
      const r = await link.request(req, 'user:auto-login-result', undefined, 60000);
      this.logPower(r.ok === true ? (enable ? '自动登录已开启' : '自动登录已关闭') : String(r.error || '操作失败'), r.ok === true ? 'ok' : 'error');
      await this.autoLoginStatus();
      this.render();
    } catch (e) { toast((e as Error).message); }
  }
}
