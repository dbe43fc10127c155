// Plays a video of the PC. First choice: the PC's LAN stream ("file:stream" or "wall:play" answered by
// "stream-ready"), played straight from http://{ip}:{port}/play?token=… when one of its addresses answers from
// here; the browser then seeks by HTTP ranges. Otherwise the video comes over the data channel as a played
// download (moov box first, seeking on): the page keeps the bytes in IndexedDB and shows the player a file-sized
// Blob of what it holds, zeros in the gaps. The moov box's sample tables tell how far that Blob can be played from
// the current moment; playback pauses before the first missing sample and goes on from a fresh Blob once the
// bytes are there, and a seek into missing bytes asks the PC ("download:seek") to send from there first.
import type { Link, Message } from './link';
import { DownloadHandle, Piece, Range, downloadKey, forget, mergeRanges, saveBlob, sparseBlob, startDownload } from './download';
import { SampleIndex, locateMoov, offsetFor, parseMoov, playableUntil } from './mp4';

export type PlaySource =
  | { kind: 'file'; path: string; share?: string; name: string; size: number }
  | { kind: 'wall'; id: string; name: string; size: number; title?: string };

export interface PlayerContext {
  link: () => Link | null;
  exclusive: <T>(job: () => Promise<T>) => Promise<T>;
  diag: (text: string) => void;
}

const MP4 = /\.(mp4|m4v)$/i;
const PROBE_MS = 1500;
// Playback stops this far before the first missing sample: the decoder reads a little ahead of the picture.
const GUARD_S = 1.5;
// A fresh Blob is built when it lets playback go at least this much further (or to the end).
const STEP_S = 4;
// The first Blob comes sooner, once this much plays: the first picture is what the user waits for, and the next
// Blob follows while it plays.
const FIRST_S = GUARD_S + 1;
// When the playable stretch ahead is shorter than this and has not grown for STALL_MS, its end is asked for.
const AHEAD_S = 8;
const STALL_MS = 1500;
const MAX_ERRORS = 6;
const NEAR_S = 2;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className = '', text = ''): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text) e.textContent = text;
  return e;
}

// Asks for the LAN stream; resolves to a playable URL or null (refused, busy, or no address reachable from here).
// Video elements try the addresses, all at once: the page's Content-Security-Policy lets media, not fetch, reach
// the PC's LAN addresses, and an address that gives the video's metadata is one the player can use. A phone away
// from home reaches none of them, and waits at most PROBE_MS for that before the channel takes over.
async function lanStream(link: Link, src: PlaySource, setStatus: (t: string) => void): Promise<{ url: string } | null> {
  let reply: Message;
  try {
    reply = await link.waitForAny(['stream-ready', 'stream-error'], () => link.send(src.kind === 'wall'
      ? { type: 'wall:play', id: src.id }
      : { type: 'file:stream', path: src.path, fileName: src.name, ...(src.share ? { share: src.share } : {}) }), 8000);
  } catch { return null; }
  if (reply.type !== 'stream-ready') return null;
  const ips = Array.isArray(reply.lanIps) ? (reply.lanIps as unknown[]).map(String) : [];
  const port = Number(reply.port);
  const token = encodeURIComponent(String(reply.token || ''));
  if (ips.length) setStatus('正在尝试局域网直连…');
  const url = await firstThatLoads(ips.map((ip) => `http://${ip}:${port}/play?token=${token}`));
  if (url) return { url };
  // Nothing reachable: the PC's server would wait ten minutes for a request that never comes.
  try { link.send({ type: 'file:stream-stop' }); } catch { /* closed */ }
  return null;
}

// The first URL whose video metadata loads within PROBE_MS, each tried by a video element of its own.
function firstThatLoads(urls: string[]): Promise<string | null> {
  if (!urls.length) return Promise.resolve(null);
  return new Promise((resolve) => {
    const probes: HTMLVideoElement[] = [];
    let left = urls.length;
    const end = (url: string | null) => {
      clearTimeout(timer);
      for (const v of probes) { v.onloadedmetadata = null; v.onerror = null; v.removeAttribute('src'); v.load(); }
      resolve(url);
    };
    const timer = setTimeout(() => end(null), PROBE_MS);
    for (const url of urls) {
      const v = document.createElement('video');
      v.muted = true;
      v.preload = 'metadata';
      v.onloadedmetadata = () => end(url);
      v.onerror = () => { left -= 1; if (!left) end(null); };
      probes.push(v);
      v.src = url;
    }
  });
}

export class Player {
  readonly root: HTMLElement;
  readonly video: HTMLVideoElement;
  private status: HTMLElement;
  private track: HTMLCanvasElement;
  private actions: HTMLElement;
  private closed = false;
  private streaming = false;
  private handle: DownloadHandle | null = null;
  private index: SampleIndex | null = null;
  private size: number;
  private url = '';
  private blobHeld: Range[] = [];
  private blobWhole = false;
  private waitingData = false;
  private rebuilding = false;
  private errors = 0;
  private target = -1;
  private ticker: ReturnType<typeof setInterval> | undefined;
  private complete: Blob | null = null;
  // Ends the load in progress: closing the player empties the element, which fires neither of the events it waits for.
  private endLoad: (() => void) | null = null;

  constructor(private ctx: PlayerContext, private src: PlaySource, private onClose: () => void) {
    this.size = src.size;
    this.root = el('div', 'player');
    this.root.setAttribute('role', 'dialog');
    this.root.setAttribute('aria-label', '播放');
    const head = el('div', 'player-head');
    const title = el('h2', 'player-title', src.kind === 'wall' && src.title ? src.title : src.name);
    const close = el('button', 'player-close', '关闭');
    close.type = 'button';
    close.addEventListener('click', () => this.close());
    head.append(title, close);
    this.video = el('video', 'player-video');
    this.video.controls = true;
    this.video.playsInline = true;
    this.video.preload = 'auto';
    this.status = el('p', 'player-status', '正在准备…');
    this.status.setAttribute('role', 'status');
    this.track = el('canvas', 'player-track');
    this.track.hidden = true;
    this.actions = el('div', 'player-actions');
    this.root.append(head, this.video, this.track, this.status, this.actions);
    this.root.dataset.mode = 'starting';
    document.body.append(this.root);
    document.body.classList.add('playing');
    // How long the first picture took, for the PC's log: what a user feels first.
    const opened = performance.now();
    const v = this.video as HTMLVideoElement & { requestVideoFrameCallback?: (cb: () => void) => number };
    v.requestVideoFrameCallback?.(() => this.ctx.diag(`play first frame after ${((performance.now() - opened) / 1000).toFixed(2)}s (${this.root.dataset.mode || ''})`));
    void this.start();
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    clearInterval(this.ticker);
    this.video.pause();
    this.video.removeAttribute('src');
    this.video.load();
    this.endLoad?.();
    if (this.url) URL.revokeObjectURL(this.url);
    if (this.handle && !this.complete) this.handle.cancel('已停止播放');
    const link = this.ctx.link();
    if (this.streaming && link) { try { link.send({ type: 'file:stream-stop' }); } catch { /* closed */ } }
    this.root.remove();
    document.body.classList.remove('playing');
    this.onClose();
  }

  // Starts playback; where the browser allows it only without sound (no recent tap), muted: the user unmutes.
  private resume(): void {
    const v = this.video;
    v.play().catch((e: Error) => {
      if (e.name !== 'NotAllowedError' || v.muted) return;
      v.muted = true;
      v.play().catch(() => {});
    });
  }

  private setStatus(text: string, kind = ''): void {
    this.status.textContent = text;
    this.status.dataset.kind = kind;
  }

  private async start(): Promise<void> {
    const link = this.ctx.link();
    if (!link) { this.setStatus('未连接', 'error'); return; }
    this.setStatus('正在请求电脑的局域网播放…');
    this.ctx.diag(`play ${this.src.name}: asking for the LAN stream`);
    const lan = await lanStream(link, this.src, (t) => this.setStatus(t));
    if (this.closed) { if (lan) { try { link.send({ type: 'file:stream-stop' }); } catch { /* closed */ } } return; }
    if (lan) {
      this.streaming = true;
      this.root.dataset.mode = 'lan';
      this.setStatus('局域网直连播放');
      this.video.src = lan.url;
      this.video.addEventListener('error', () => {
        if (this.root.dataset.mode !== 'lan' || this.closed) return;
        this.ctx.diag(`lan play error ${this.video.error ? this.video.error.code : ''}`);
        try { link.send({ type: 'file:stream-stop' }); } catch { /* closed */ }
        this.streaming = false;
        this.video.removeAttribute('src');
        void this.channel();
      }, { once: true });
      this.resume();
      return;
    }
    await this.channel();
  }

  // ---- over the data channel ----

  private async channel(): Promise<void> {
    this.root.dataset.mode = 'channel';
    this.ctx.diag('play over the channel');
    const playable = MP4.test(this.src.name);
    this.setStatus(playable ? '通过数据通道边下边播' : '此格式需下载完成后播放');
    this.track.hidden = false;
    const req = this.src.kind === 'wall'
      ? { path: '', name: this.src.name, size: this.src.size, wallId: this.src.id, play: playable }
      : { path: this.src.path, name: this.src.name, size: this.src.size, share: this.src.share, play: playable };
    try {
      await this.ctx.exclusive(async () => {
        const link = this.ctx.link();
        if (this.closed) return;
        if (!link) throw new Error('未连接');
        const handle = startDownload(link, req, (p) => {
          this.size = p.size;
          if (!this.index && playable) void this.findIndex();
        });
        this.handle = handle;
        handle.onData = () => {
          // Drawn once a frame, not once a chunk.
          if (!this.trackQueued) { this.trackQueued = true; requestAnimationFrame(() => { this.trackQueued = false; this.drawTrack(); }); }
          // Until the first picture, and while a seek waits for its bytes, every chunk may be the one that lets it
          // show.
          if (this.index && (!this.url || (this.waitingData && this.target >= 0))) void this.tick();
        };
        if (playable) {
          this.ticker = setInterval(() => void this.tick(), 300);
          this.video.addEventListener('timeupdate', () => void this.guard());
          this.video.addEventListener('seeking', () => this.onSeeking());
          this.video.addEventListener('error', () => this.onError());
          this.video.addEventListener('playing', () => {
            this.errors = 0;
            if (!this.complete) this.setStatus('通过数据通道边下边播');
            // How much of the file was there when playing first began.
            if (!this.root.dataset.firstPlayHeld) this.root.dataset.firstPlayHeld = String(handle.held().reduce((n, [a, b]) => n + b - a, 0));
          });
        }
        const blob = await handle.done;
        this.complete = blob;
        this.drawTrack();
        await this.onComplete(blob, req);
      });
    } catch (e) {
      if (!this.closed) { this.setStatus((e as Error).message, 'error'); this.ctx.diag(`channel play failed: ${(e as Error).message}`); }
    }
  }

  private indexing = false;
  private async findIndex(): Promise<void> {
    if (this.indexing || this.index || !this.handle) return;
    this.indexing = true;
    try {
      const handle = this.handle;
      let pieces: Piece[] | null = null;
      let blob: Blob | null = null;
      // One snapshot for the whole walk: the ranges held when it was taken, and their bytes.
      const held = handle.held();
      const read = async (pos: number, n: number) => {
        if (!held.some(([s, e]) => s <= pos && e >= pos + n)) return null;
        if (!pieces) { pieces = await handle.pieces(); blob = sparseBlob(pieces, this.size, ''); }
        return new Uint8Array(await blob!.slice(pos, pos + n).arrayBuffer());
      };
      const moov = await locateMoov(read, this.size);
      if (moov === 'unknown') return;
      if (moov === 'absent') {
        // Said while the rest arrives; the whole file's outcome, when it came first, stands.
        if (!this.complete) this.setStatus('无法边下边播：文件缺少索引，下载完成后播放');
        this.ctx.diag('play: no moov box');
        this.index = { duration: 0, tracks: [] };
        return;
      }
      const bytes = await read(moov.offset, moov.size);
      if (!bytes) return;
      const index = parseMoov(bytes);
      if (!index.tracks.length) {
        if (!this.complete) this.setStatus('无法边下边播：不认识的视频格式，下载完成后播放');
        this.index = index;
        return;
      }
      this.index = index;
      this.ctx.diag(`play index: ${index.tracks.map((t) => `${t.kind}×${t.times.length}`).join(' ')} ${index.duration.toFixed(1)}s moov@${moov.offset}`);
      void this.tick();
    } catch (e) {
      this.ctx.diag(`moov parse failed: ${(e as Error).message}`);
      this.index = { duration: 0, tracks: [] };
    } finally {
      this.indexing = false;
    }
  }

  private live(): boolean { return !!this.index && this.index.tracks.length > 0 && !this.closed; }

  private position(): number { return this.target >= 0 ? this.target : this.video.currentTime || 0; }

  // Pauses playback before it reaches bytes the Blob does not hold.
  private guard(): void {
    if (!this.live() || this.blobWhole || this.rebuilding || !this.url) return;
    const t = this.video.currentTime;
    const limit = playableUntil(this.index!, this.blobHeld, t);
    if (!this.video.paused && limit < this.index!.duration && t >= limit - GUARD_S) {
      this.waitingData = true;
      this.video.pause();
      this.setStatus('缓冲中…');
    }
  }

  private onSeeking(): void {
    // A seek while a fresh Blob loads is the user's: that load must land there, not where it was asked to.
    if (this.rebuilding) {
      this.seekWhileLoading = this.video.currentTime;
      this.ctx.diag(`play seek to ${this.seekWhileLoading.toFixed(1)}s while a Blob loads`);
      return;
    }
    if (!this.live() || this.blobWhole) return;
    const t = this.video.currentTime;
    this.ctx.diag(`play seek to ${t.toFixed(1)}s (target ${this.target.toFixed(1)}s)`);
    const held = this.handle!.held();
    if (playableUntil(this.index!, held, t) < Math.min(this.index!.duration, t + STEP_S)) {
      // Not here yet: the PC sends from there first, and the player waits for it.
      this.target = t;
      this.waitingData = true;
      this.video.pause();
      this.handle!.seek(offsetFor(this.index!, t));
      this.setStatus('正在加载拖动位置…');
    } else if (playableUntil(this.index!, this.blobHeld, t) < Math.min(this.index!.duration, t + GUARD_S)) {
      this.target = t;
      this.waitingData = true;
      this.video.pause();
    }
  }

  private onError(): void {
    if (!this.live() || this.rebuilding) return;
    // The decoder met bytes that are not there yet (a seek into a gap): start again from a Blob that has them, at
    // the moment the element stood at. The last ticked time is only for an element that lost it: right after a
    // seek it is still the moment before the seek.
    this.errors += 1;
    if (this.target < 0) this.target = this.video.currentTime > 0 ? this.video.currentTime : this.lastTime;
    this.waitingData = true;
    this.ctx.diag(`channel play decode stop at ${this.target.toFixed(1)}s (${this.errors})`);
  }

  private lastTime = 0;
  private trackQueued = false;
  private seekWhileLoading = -1;
  private lastFresh = -1;
  private freshSince = 0;

  private async tick(): Promise<void> {
    if (!this.live() || this.rebuilding || this.blobWhole) return;
    if (!this.video.error && this.target < 0) this.lastTime = this.video.currentTime;
    const t = this.position();
    const held = this.handle!.held();
    const dur = this.index!.duration;
    const fresh = playableUntil(this.index!, held, t);
    const whole = held.length === 1 && held[0][0] === 0 && held[0][1] >= this.size;
    if (!this.url) {
      if (fresh >= Math.min(dur, FIRST_S) || whole) await this.rebuild(0, true);
      return;
    }
    // The bytes right after what plays are not coming (the PC is busy elsewhere in the file, as after a seek's
    // window): ask for them first.
    const now = performance.now();
    if (fresh !== this.lastFresh) { this.lastFresh = fresh; this.freshSince = now; }
    if (!whole && fresh < dur && fresh - t < AHEAD_S && now - this.freshSince > STALL_MS) {
      this.handle!.seek(offsetFor(this.index!, fresh));
      this.freshSince = now;
    }
    const current = playableUntil(this.index!, this.blobHeld, t);
    // A fresh Blob interrupts playback for a moment: only when playback is about to stop without one.
    const near = this.waitingData || !!this.video.error || t >= current - GUARD_S - NEAR_S;
    // A decode stop with the bytes there after all: one more Blob, a few times at most.
    const stuck = !!this.video.error && fresh >= Math.min(dur, t + STEP_S);
    if (this.video.error && this.errors > MAX_ERRORS) { this.setStatus('无法播放此视频，可下载后用其他播放器打开', 'error'); return; }
    // After a seek (or a decode stop) the user waits for a picture: that Blob comes as soon as the first one
    // would; playing on, a Blob is worth its interruption only when it adds STEP_S.
    const step = this.waitingData && this.target >= 0 ? FIRST_S : STEP_S;
    if (stuck || (near && fresh > current && (whole || fresh >= Math.min(dur, Math.max(current, t) + step)))) {
      await this.rebuild(t, this.waitingData || !this.video.paused);
    }
  }

  // A fresh file-sized Blob of what is held, resumed at `t`.
  private async rebuild(t: number, play: boolean): Promise<void> {
    if (this.rebuilding || !this.handle) return;
    this.rebuilding = true;
    try {
      const held = this.handle.held();
      const pieces = await this.handle.pieces();
      if (this.closed) return;
      const stored = mergeRanges(pieces.map((p): Range => [p.pos, p.pos + p.data.size]));
      this.blobHeld = stored;
      this.blobWhole = stored.length === 1 && stored[0][0] === 0 && stored[0][1] >= this.size;
      const bytes = stored.reduce((n, [a, b]) => n + b - a, 0);
      this.ctx.diag(`play blob at ${t.toFixed(1)}s: ${bytes}/${this.size} bytes, playable to ${playableUntil(this.index!, stored, t).toFixed(1)}s`);
      this.root.dataset.blobs = String(Number(this.root.dataset.blobs || 0) + 1);
      if (await this.load(sparseBlob(pieces, this.size, 'video/mp4'), t, play)) {
        this.waitingData = false;
        this.target = -1;
      } else {
        // The Blob did not load: the next one goes to the same moment.
        this.errors += 1;
        this.target = t;
        this.waitingData = true;
      }
      void held;
    } finally {
      this.rebuilding = false;
    }
  }

  // Resolves to whether the Blob's metadata loaded.
  private load(blob: Blob, t: number, play: boolean): Promise<boolean> {
    const old = this.url;
    this.url = URL.createObjectURL(blob);
    const v = this.video;
    return new Promise((resolve) => {
      const done = (ok = false) => {
        v.removeEventListener('loadedmetadata', onMeta);
        v.removeEventListener('error', onFail);
        if (this.endLoad === done) this.endLoad = null;
        if (old) URL.revokeObjectURL(old);
        resolve(ok);
      };
      const onMeta = () => {
        // A seek made on the new source before its metadata (the element's default start position) is the user's,
        // as is one made on the old source while this one was being built. A fresh source stands at 0 otherwise;
        // whether that seek is still under way, already done or not begun when this runs depends on how busy the
        // page is, so its position is what counts, not `seeking`.
        const at = this.seekWhileLoading >= 0 ? this.seekWhileLoading : v.currentTime > 0 ? v.currentTime : t;
        this.seekWhileLoading = -1;
        if (at > 0) v.currentTime = at;
        if (play) this.resume();
        done(true);
      };
      const onFail = () => done();
      v.addEventListener('loadedmetadata', onMeta);
      v.addEventListener('error', onFail);
      // A newer load replaces this one: this one's wait ends with it.
      this.endLoad?.();
      this.endLoad = done;
      v.src = this.url;
    });
  }

  private async onComplete(blob: Blob, req: { path: string; name: string; size: number; share?: string; wallId?: string }): Promise<void> {
    if (this.closed) return;
    const typed = new Blob([blob], { type: MP4.test(this.src.name) ? 'video/mp4' : '' });
    if (!this.blobWhole) {
      this.blobWhole = true;
      // A seek meanwhile lands in the whole file, as in any fresh Blob; a Blob still loading goes first.
      for (let i = 0; this.rebuilding && i < 100; i += 1) await new Promise((r) => setTimeout(r, 50));
      const t = this.url ? this.position() : 0;
      const play = !this.url || this.waitingData || !this.video.paused;
      this.rebuilding = true;
      let ok = false;
      try { ok = await this.load(typed, t, play); } finally { this.rebuilding = false; }
      this.waitingData = false;
      this.target = -1;
      // The whole file and still nothing to show (a damaged index, a codec this browser lacks): saving it is
      // what is left.
      if (!ok && !this.closed) {
        this.ctx.diag(`play: the whole file does not load (${this.video.error ? this.video.error.code : ''})`);
        this.root.dataset.unplayable = 'true';
        this.setStatus('无法播放此视频，已全部下载，可保存后用其他播放器打开', 'error');
      }
    }
    if (this.root.dataset.unplayable !== 'true') this.setStatus('已全部下载', 'ok');
    const save = el('button', '', '保存到手机');
    save.type = 'button';
    save.addEventListener('click', () => {
      saveBlob(blob, this.src.name);
      setTimeout(() => void forget(downloadKey(req)).catch(() => {}), 60000);
    });
    this.actions.replaceChildren(save);
  }

  // The held ranges of the file, drawn under the player.
  private drawTrack(): void {
    if (!this.handle || this.track.hidden) return;
    const c = this.track;
    const w = c.clientWidth || 300;
    const ratio = window.devicePixelRatio || 1;
    if (c.width !== Math.round(w * ratio)) { c.width = Math.round(w * ratio); c.height = Math.round(6 * ratio); }
    const g = c.getContext('2d');
    if (!g) return;
    g.fillStyle = '#3a3f47';
    g.fillRect(0, 0, c.width, c.height);
    g.fillStyle = '#6ea8ff';
    const size = this.size || 1;
    for (const [s, e] of this.handle.held()) g.fillRect(Math.floor((s / size) * c.width), 0, Math.max(1, Math.ceil(((e - s) / size) * c.width)), c.height);
    const got = this.handle.held().reduce((n, [s, e]) => n + e - s, 0);
    c.dataset.held = String(got);
  }
}
