// The video wall: the PC's videos with their posters ("wall:list", "wall:poster"), searched by title or name and
// filtered by kind; a video plays ("wall:play", or over the channel) or downloads ("wall:download").
import type { Link, Message } from './link';
import { episodeLabel } from './names';
import { $, formatSize, h, toast } from './ui';
import type { PlaySource } from './player';

export interface WallItem { id: string; name: string; title: string; year: string | null; type: string; size: number; posterFrom: string }

export interface WallContext {
  link: () => Link | null;
  play: (src: PlaySource) => void;
  download: (item: WallItem) => void;
}

const KINDS: [string, string][] = [['all', '全部'], ['movie', '电影'], ['tv', '剧集'], ['other', '其他']];

export class Wall {
  private items: WallItem[] = [];
  private posters = new Map<string, string>();
  private kind = 'all';
  private query = '';
  private loaded = false;
  private seq = 0;

  constructor(private ctx: WallContext) {
    const chips = $('wall-kinds');
    chips.replaceChildren(...KINDS.map(([k, text]) => h('button', { type: 'button', className: 'chip', 'data-kind': k,
      'aria-pressed': String(k === this.kind), onclick: () => { this.kind = k; this.render(); } }, text)));
    const search = $('wall-search') as HTMLInputElement;
    search.addEventListener('input', () => { this.query = search.value.trim().toLowerCase(); this.render(); });
    $('wall-refresh').addEventListener('click', () => void this.load());
  }

  // Loads the list the first time the wall is shown (and on demand); the PC rescans in the background.
  async show(): Promise<void> { if (!this.loaded) await this.load(); }

  reset(): void { this.loaded = false; this.items = []; this.posters.clear(); }

  async load(): Promise<void> {
    const link = this.ctx.link();
    if (!link) return;
    const seq = ++this.seq;
    $('wall-grid').setAttribute('aria-busy', 'true');
    try {
      const r = await link.request({ type: 'wall:list' }, 'wall:list-result');
      if (seq !== this.seq) return;
      this.items = Array.isArray(r.items) ? (r.items as WallItem[]) : [];
      this.loaded = true;
      this.render();
    } catch (e) {
      toast((e as Error).message);
    } finally {
      if (seq === this.seq) $('wall-grid').removeAttribute('aria-busy');
    }
  }

  private visible(): WallItem[] {
    return this.items.filter((it) => (this.kind === 'all' || it.type === this.kind)
      && (!this.query || `${it.title} ${it.name} ${it.year || ''}`.toLowerCase().includes(this.query)));
  }

  private render(): void {
    for (const b of Array.from($('wall-kinds').children)) b.setAttribute('aria-pressed', String((b as HTMLElement).dataset.kind === this.kind));
    const list = this.visible();
    const waiting: [HTMLElement, WallItem][] = [];
    $('wall-grid').replaceChildren(...list.map((it) => {
      const poster = h('div', { className: 'poster', 'data-kind': it.type }, h('span', { className: 'poster-title' }, it.title || it.name));
      const known = this.posters.get(it.id);
      if (known) poster.replaceChildren(h('img', { src: known, alt: '' }));
      else if (it.posterFrom !== 'none') waiting.push([poster, it]);
      // An episode of a series says which one: every card of the series has the same title and poster.
      const episode = it.type === 'tv' ? episodeLabel(it.name) : null;
      return h('li', { className: 'wall-card', 'data-id': it.id, 'data-type': it.type, 'data-name': it.name },
        h('button', { type: 'button', className: 'wall-open', 'aria-label': `播放 ${it.title || it.name}${episode ? ` ${episode}` : ''}`, onclick: () => this.ctx.play(source(it)) }, poster),
        h('div', { className: 'wall-info' },
          h('span', { className: 'wall-title' }, it.title || it.name),
          h('span', { className: 'wall-meta' }, episode && h('span', { className: 'wall-ep' }, episode), [it.year, formatSize(it.size)].filter(Boolean).join(' · '))),
        h('div', { className: 'wall-acts' },
          h('button', { type: 'button', className: 'wall-play primary', onclick: () => this.ctx.play(source(it)) }, '播放'),
          h('button', { type: 'button', className: 'wall-dl', onclick: () => this.ctx.download(it) }, '下载')));
    }));
    $('wall-empty').textContent = this.items.length ? '没有符合条件的影片' : '电脑上的影视库是空的，或未向手机开放';
    $('wall-empty').hidden = list.length > 0;
    void this.loadPosters(waiting, this.seq);
  }

  // Posters, a few at a time; kept for the visit.
  private async loadPosters(items: [HTMLElement, WallItem][], seq: number): Promise<void> {
    const link = this.ctx.link();
    if (!link) return;
    let next = 0;
    const worker = async () => {
      while (next < items.length && seq === this.seq) {
        const [el, it] = items[next++];
        try {
          const r: Message = await link.request({ type: 'wall:poster', id: it.id }, 'wall:poster-result', (m) => m.id === it.id, 20000);
          if (r.ok === true && typeof r.dataBase64 === 'string') {
            const src = `data:${r.mime || 'image/jpeg'};base64,${r.dataBase64}`;
            this.posters.set(it.id, src);
            el.replaceChildren(h('img', { src, alt: '' }));
          }
        } catch { /* the title stays */ }
      }
    };
    await Promise.all([worker(), worker(), worker()]);
  }
}

function source(it: WallItem): PlaySource {
  return { kind: 'wall', id: it.id, name: it.name, size: it.size, title: it.title };
}
