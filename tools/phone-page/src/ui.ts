// Small DOM helpers shared by the page's views.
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

