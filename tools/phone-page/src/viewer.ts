// The photo viewer: a picture of the open folder, fetched whole into memory over the channel and shown full screen;
// pinch (or the wheel) zooms, a drag moves the zoomed picture, a double tap zooms in and back, a swipe or the arrow
// keys go to the previous or next picture of the folder, and "下载" saves it to the phone.
import { DownloadRequest, downloadKey, downloadWhenFree, forget, saveBlob } from './download';
import { Link } from './link';
import { formatSize, h, nameView } from './ui';

export interface ViewerContext {
  link: () => Link | null;
  // One transfer at a time on the channel: the picture waits for the one under way.
  exclusive: <T>(job: () => Promise<T>) => Promise<T>;
  // Saves the picture the usual way (a transfer row) when it is not held here.
  download: (req: DownloadRequest) => void;
  diag: (text: string) => void;
}

// A picture larger than this is not fetched into memory for viewing: it is offered for download instead.
export const VIEW_LIMIT = 64 * 1024 * 1024;
const SWIPE_PX = 60;
const MAX_SCALE = 8;

export class Viewer {
  readonly root: HTMLElement;
  private readonly img: HTMLImageElement;
  private readonly status: HTMLElement;
  private readonly title: HTMLElement;
  private readonly counter: HTMLElement;
  private url = '';
  private blob: Blob | null = null;
  private seq = 0;
  private scale = 1;
  private x = 0;
  private y = 0;
  private readonly pointers = new Map<number, { x: number; y: number }>();
  private gesture: { dist: number; scale: number; x: number; y: number; cx: number; cy: number; moved: number } | null = null;
  private lastTap = 0;
  private readonly onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') this.close();
    else if (e.key === 'ArrowLeft') this.go(-1);
    else if (e.key === 'ArrowRight') this.go(1);
  };

  constructor(private readonly ctx: ViewerContext, private readonly pictures: DownloadRequest[], private index: number, private readonly onClose: () => void) {
    this.img = h('img', { className: 'viewer-img', alt: '', draggable: 'false' });
    this.status = h('p', { className: 'viewer-status', role: 'status' });
    this.title = h('div', { className: 'viewer-title' });
    this.counter = h('span', { className: 'viewer-count' });
    const stage = h('div', { className: 'viewer-stage' }, this.img, this.status);
    this.root = h('div', { className: 'viewer', role: 'dialog', 'aria-modal': 'true', 'aria-label': '图片' },
      h('div', { className: 'viewer-bar' },
        h('button', { type: 'button', className: 'viewer-close', onclick: () => this.close() }, '关闭'),
        this.title, this.counter,
        h('button', { type: 'button', className: 'viewer-dl', onclick: () => this.save() }, '下载')),
      stage,
      h('button', { type: 'button', className: 'viewer-prev', 'aria-label': '上一张', onclick: () => this.go(-1) }, '‹'),
      h('button', { type: 'button', className: 'viewer-next', 'aria-label': '下一张', onclick: () => this.go(1) }, '›'));
    stage.addEventListener('pointerdown', (e) => this.down(e));
    stage.addEventListener('pointermove', (e) => this.move(e));
    stage.addEventListener('pointerup', (e) => this.up(e));
    stage.addEventListener('pointercancel', (e) => this.up(e));
    stage.addEventListener('wheel', (e) => { e.preventDefault(); this.zoomTo(this.scale * (e.deltaY < 0 ? 1.25 : 0.8)); }, { passive: false });
    document.addEventListener('keydown', this.onKey);
    document.body.append(this.root);
    void this.show();
  }

  close(): void {
    this.seq += 1;
    document.removeEventListener('keydown', this.onKey);
    if (this.url) URL.revokeObjectURL(this.url);
    this.root.remove();
    this.onClose();
  }

  private go(step: number): void {
    const next = this.index + step;
    if (next < 0 || next >= this.pictures.length) return;
    this.index = next;
    void this.show();
  }

  private async show(): Promise<void> {
    const seq = ++this.seq;
    const pic = this.pictures[this.index];
    this.root.dataset.name = pic.name;
    this.title.replaceChildren(nameView(pic.name, 'viewer-name'));
    this.counter.textContent = `${this.index + 1} / ${this.pictures.length}`;
    this.root.dataset.first = String(this.index === 0);
    this.root.dataset.last = String(this.index === this.pictures.length - 1);
    this.reset();
    this.blob = null;
    this.img.hidden = true;
    if (this.url) { URL.revokeObjectURL(this.url); this.url = ''; }
    this.root.dataset.state = 'loading';
    if (pic.size > VIEW_LIMIT) { this.fail(`图片太大（${formatSize(pic.size)}），无法在此查看，可下载后查看`); return; }
    this.status.textContent = '正在加载…';
    try {
      const blob = await this.ctx.exclusive(() => this.fetch(pic, seq));
      if (seq !== this.seq) return;
      this.blob = blob;
      this.url = URL.createObjectURL(blob);
      this.img.src = this.url;
      await this.img.decode();
      if (seq !== this.seq) return;
      this.img.hidden = false;
      this.status.textContent = '';
      this.root.dataset.state = 'shown';
    } catch (e) {
      if (seq !== this.seq) return;
      const text = (e as Error).message;
      this.ctx.diag(`viewer: ${pic.name}: ${text}`);
      // A decode failure says nothing useful of its own: the picture is too large for this phone or not a picture.
      this.fail(this.blob ? '图片太大或格式不受支持，无法显示，可下载后查看' : `加载失败：${text}`);
    }
  }

  // The whole picture in memory: read out of the download store, which is then cleared, so viewing leaves nothing
  // behind in the phone's storage.
  private async fetch(pic: DownloadRequest, seq: number): Promise<Blob> {
    if (seq !== this.seq) throw new Error('已切换');
    const link = this.ctx.link();
    if (!link) throw new Error('未连接');
    const stored = await downloadWhenFree(link, pic, () => {});
    const type = /\.png$/i.test(pic.name) ? 'image/png' : /\.gif$/i.test(pic.name) ? 'image/gif' : /\.webp$/i.test(pic.name) ? 'image/webp' : /\.bmp$/i.test(pic.name) ? 'image/bmp' : 'image/jpeg';
    const held = new Blob([await stored.arrayBuffer()], { type });
    await forget(downloadKey(pic)).catch(() => {});
    return held;
  }

  private fail(text: string): void {
    this.img.hidden = true;
    this.status.textContent = text;
    this.root.dataset.state = 'error';
  }

  private save(): void {
    const pic = this.pictures[this.index];
    if (this.blob) saveBlob(this.blob, pic.name); else this.ctx.download(pic);
  }

  // ---- zoom and swipe ----

  private reset(): void { this.scale = 1; this.x = 0; this.y = 0; this.apply(); }

  private apply(): void {
    this.img.style.transform = `translate(${this.x}px, ${this.y}px) scale(${this.scale})`;
    this.root.dataset.scale = this.scale.toFixed(2);
  }

  private zoomTo(scale: number): void {
    this.scale = Math.min(MAX_SCALE, Math.max(1, scale));
    if (this.scale === 1) { this.x = 0; this.y = 0; }
    this.apply();
  }

  private down(e: PointerEvent): void {
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    this.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    this.gesture = this.start();
  }

  private start() {
    const pts = [...this.pointers.values()];
    const cx = pts.reduce((n, p) => n + p.x, 0) / pts.length;
    const cy = pts.reduce((n, p) => n + p.y, 0) / pts.length;
    const dist = pts.length >= 2 ? Math.hypot(pts[0].x - pts[1].x, pts[0].y - pts[1].y) : 0;
    return { dist, scale: this.scale, x: this.x, y: this.y, cx, cy, moved: this.gesture?.moved ?? 0 };
  }

  private move(e: PointerEvent): void {
    if (!this.pointers.has(e.pointerId) || !this.gesture) return;
    this.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    const g = this.gesture;
    const now = this.start();
    g.moved = Math.max(g.moved, Math.hypot(now.cx - g.cx, now.cy - g.cy));
    if (now.dist > 0 && g.dist > 0) {
      this.zoomTo(g.scale * (now.dist / g.dist));
      if (this.scale > 1) { this.x = g.x + now.cx - g.cx; this.y = g.y + now.cy - g.cy; this.apply(); }
    } else if (this.scale > 1) {
      this.x = g.x + now.cx - g.cx;
      this.y = g.y + now.cy - g.cy;
      this.apply();
    }
  }

  private up(e: PointerEvent): void {
    if (!this.pointers.has(e.pointerId)) return;
    const g = this.gesture;
    const end = this.pointers.get(e.pointerId)!;
    const single = this.pointers.size === 1;
    this.pointers.delete(e.pointerId);
    this.gesture = this.pointers.size ? this.start() : null;
    if (!single || !g || g.dist > 0) return;
    const dx = end.x - g.cx;
    if (this.scale === 1 && Math.abs(dx) >= SWIPE_PX && Math.abs(dx) > Math.abs(end.y - g.cy)) {
      this.go(dx < 0 ? 1 : -1);
      return;
    }
    if (g.moved < 10) {
      const now = performance.now();
      if (now - this.lastTap < 300) { this.zoomTo(this.scale > 1 ? 1 : 2.5); this.lastTap = 0; } else this.lastTap = now;
    }
  }
}
