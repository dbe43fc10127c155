// Small DOM helpers shared by the page's views.
import { splitName } from './names';

export type Child = Node | string | null | undefined | false;
export function h<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Record<string, unknown> = {}, ...children: Child[]): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v as EventListener);
    else if (k === 'className') el.className = String(v);
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) el.append(c);
  return el;
}
export const $ = (id: string) => document.getElementById(id)!;

// A name on one line that, when it does not fit, loses characters from its middle (an ellipsis there), never its
// end or extension; the whole name is in the tooltip and in what assistive technology reads.
export function nameView(name: string, className: string, prefix = ''): HTMLElement {
  const { head, tail } = splitName(name);
  return h('span', { className: `${className} nm`, title: name },
    prefix && h('span', { className: 'nm-pre' }, prefix),
    head && h('span', { className: 'nm-head' }, head),
    h('span', { className: 'nm-tail' }, tail));
}

export function formatSize(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i += 1; }
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

export function setStatus(text: string, kind: 'idle' | 'busy' | 'ok' | 'error' = 'idle') {
  const el = $('status');
  el.textContent = text;
  el.dataset.kind = kind;
}

export function toast(text: string) {
  const el = h('div', { className: 'toast', role: 'status' }, text);
  $('toasts').append(el);
  setTimeout(() => el.remove(), 3500);
}

export function modal(title: string, body: Child, buttons: { text: string; value: string; primary?: boolean; danger?: boolean }[]): Promise<string> {
  return new Promise((resolve) => {
    const close = (v: string) => { overlay.remove(); resolve(v); };
    const overlay = h('div', { className: 'overlay' },
      h('div', { className: 'sheet', role: 'dialog', 'aria-modal': 'true' },
        h('h2', {}, title),
        body,
        h('div', { className: 'buttons' }, ...buttons.map((b) =>
          h('button', { className: b.danger ? 'danger primary' : b.primary ? 'primary' : '', type: 'button', 'data-value': b.value, onclick: () => close(b.value) }, b.text)))));
    document.body.append(overlay);
    (overlay.querySelector('input') || overlay.querySelector('button.primary') as HTMLElement | null)?.focus();
  });
}

// The actions of one item as a sheet from the bottom edge: resolves to the chosen action's `act`, or '' when the
// sheet is dismissed (取消, a tap beside it, Escape).
export function actionSheet(title: string, actions: { text: string; act: string; danger?: boolean }[]): Promise<string> {
  return new Promise((resolve) => {
    const close = (v: string) => { overlay.remove(); document.removeEventListener('keydown', onKey); resolve(v); };
    const onKey = (e: KeyboardEvent) => { if (e.key === 'Escape') close(''); };
    const overlay = h('div', { className: 'overlay', onclick: (e: Event) => { if (e.target === overlay) close(''); } },
      h('div', { className: 'sheet action-sheet', role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
        nameView(title, 'sheet-title'),
        ...actions.map((a) => h('button', { type: 'button', className: a.danger ? 'danger' : '', 'data-act': a.act, onclick: () => close(a.act) }, a.text)),
        h('button', { type: 'button', className: 'cancel', 'data-act': '', onclick: () => close('') }, '取消')));
    document.addEventListener('keydown', onKey);
    document.body.append(overlay);
    (overlay.querySelector('button') as HTMLElement | null)?.focus();
  });
}
