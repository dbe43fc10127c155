// Downloads a host file into the browser's IndexedDB and saves it: the host sends "file-meta", then the bytes as
// binary messages with no header, in its range order (the whole file from `offset`, minus the ranges the page
// already holds), then "file-complete". Chunks are kept on disk in IndexedDB, so a download cut short resumes
// with `have` naming what is already there, and nothing holds the whole file in memory.
import { Link, Message } from './link';

// The PC refuses a download while it still winds down the one before (a player just closed): it passes in a moment.
export const BUSY = '已有下载在进行，请稍候';

export type Range = [number, number];

// [start, end) ranges without the bytes of `minus`, order kept.
export function subtractRanges(ranges: Range[], minus: Range[]): Range[] {
  let out = ranges.map(([s, e]): Range => [s, e]);
  for (const [ms, me] of minus) {
    const next: Range[] = [];
    for (const [rs, re] of out) {
      if (rs >= me || ms >= re) { next.push([rs, re]); continue; }
      if (rs < ms) next.push([rs, ms]);
      if (me < re) next.push([me, re]);
    }
    out = next;
  }
  return out;
}

// Sorted, merged union of ranges.
export function mergeRanges(ranges: Range[]): Range[] {
  const sorted = ranges.filter(([s, e]) => s < e).sort((a, b) => a[0] - b[0]);
  const out: Range[] = [];
  for (const [s, e] of sorted) {
    const last = out[out.length - 1];
    if (last && s <= last[1]) last[1] = Math.max(last[1], e); else out.push([s, e]);
  }
  return out;
}

// ---- storage ----

const DB_NAME = 'mirohost-phone';
let dbPromise: Promise<IDBDatabase | null> | null = null;
// Where IndexedDB is refused (some private windows), chunks stay in memory: no resume across visits, but the
// download itself still works.
const memory = new Map<string, Chunk[]>();

function db(): Promise<IDBDatabase | null> {
  dbPromise = dbPromise || new Promise((resolve) => {
    try {
      const req = indexedDB.open(DB_NAME, 1);
      req.onupgradeneeded = () => {
        req.result.createObjectStore('chunks', { keyPath: ['dl', 'pos'] });
      };
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => resolve(null);
    } catch {
      resolve(null);
    }
  });
  return dbPromise;
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
}

// `at`: when the chunk was stored, so that downloads given up long ago can be told apart and cleared.
type Chunk = { dl: string; pos: number; data: Blob; at?: number };
const keysOf = (dl: string) => IDBKeyRange.bound([dl, 0], [dl, Number.MAX_SAFE_INTEGER]);

async function chunksOf(dl: string): Promise<Chunk[]> {
  const d = await db();
  if (!d) return [...(memory.get(dl) || [])];
  const tx = d.transaction('chunks', 'readonly');
  const req = tx.objectStore('chunks').getAll(keysOf(dl));
  await done(tx);
  return req.result as Chunk[];
}

async function putChunk(c: Chunk): Promise<void> {
  const d = await db();
  if (!d) {
    const list = memory.get(c.dl) || [];
    memory.set(c.dl, [...list.filter((x) => x.pos !== c.pos), c]);
    return;
  }
  const tx = d.transaction('chunks', 'readwrite');
  tx.objectStore('chunks').put(c);
  await done(tx);
}

export async function forget(dl: string): Promise<void> {
  const d = await db();
  memory.delete(dl);
  forgetRequest(dl);
  if (!d) return;
  const tx = d.transaction('chunks', 'readwrite');
  tx.objectStore('chunks').delete(keysOf(dl));
  await done(tx);
}

export const EXPIRY_MS = 7 * 24 * 3600 * 1000;

// The downloads whose newest chunk is older than `maxAgeMs`; a chunk without a date (stored by an older page)
// counts as old.
export function expiredDownloads(records: { dl: string; at?: number }[], now: number, maxAgeMs = EXPIRY_MS): string[] {
  const newest = new Map<string, number>();
  for (const r of records) newest.set(r.dl, Math.max(newest.get(r.dl) ?? -Infinity, typeof r.at === 'number' ? r.at : -Infinity));
  return [...newest].filter(([, at]) => now - at > maxAgeMs).map(([dl]) => dl);
}

// Every chunk record in the store, one at a time, in one read-only transaction.
async function eachChunk(d: IDBDatabase, visit: (chunk: Chunk) => void): Promise<void> {
  const tx = d.transaction('chunks', 'readonly');
  const req = tx.objectStore('chunks').openCursor();
  req.onsuccess = () => {
    const cur = req.result;
    if (!cur) return;
    visit(cur.value as Chunk);
    cur.continue();
  };
  await done(tx);
}

// Clears partial downloads given up more than a week ago: nothing else ever would, and they may be large.
export async function expireOldDownloads(now = Date.now()): Promise<string[]> {
  const d = await db();
  if (!d) return [];
  const records: { dl: string; at?: number }[] = [];
  await eachChunk(d, (v) => records.push({ dl: v.dl, at: v.at }));
  const old = expiredDownloads(records, now);
  for (const dl of old) await forget(dl);
  return old;
}

// ---- one download ----

export interface DownloadProgress { received: number; size: number; resumed: number }

export interface DownloadRequest {
  path: string; name: string; size: number; share?: string;
  // A video of the wall instead of a path.
  wallId?: string;
  // Played while it arrives: the moov box first, seeking allowed.
  play?: boolean;
}

// The key names the file and its size: a file that changed size on the PC starts over.
export function downloadKey(req: DownloadRequest): string {
  return req.wallId ? `wall|${req.wallId}|${req.size}` : `${req.share || ''}|${req.path}|${req.size}`;
}

// ---- unfinished downloads ----

// What a download was asked with, by its key, so that it can be taken up again after a reload: the key alone does
// not name a wall video, and its name is nicer to show than its path.
const KEY_REQUESTS = 'mirohost.downloads';
const storage = (): Storage | null => { try { return typeof localStorage === 'undefined' ? null : localStorage; } catch { return null; } };

function storedRequests(): Record<string, DownloadRequest> {
  try {
    const v = JSON.parse(storage()?.getItem(KEY_REQUESTS) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch { return {}; }
}

export function rememberRequest(req: DownloadRequest): void {
  const all = storedRequests();
  all[downloadKey(req)] = { path: req.path, name: req.name, size: req.size, share: req.share, wallId: req.wallId };
  try { storage()?.setItem(KEY_REQUESTS, JSON.stringify(all)); } catch { /* full: the key still names a file */ }
}

function forgetRequest(dl: string): void {
  const all = storedRequests();
  if (!(dl in all)) return;
  delete all[dl];
  try { storage()?.setItem(KEY_REQUESTS, JSON.stringify(all)); } catch { /* kept */ }
}

// The request a stored key stands for: the remembered one, else what the key itself says ("share|path|size", the
// path may hold "|"; a wall video's key names no file); null for a key that is neither.
export function requestOfKey(dl: string, remembered?: DownloadRequest): DownloadRequest | null {
  if (remembered && typeof remembered.name === 'string' && Number.isFinite(remembered.size)) return { ...remembered, play: undefined };
  const first = dl.indexOf('|');
  const last = dl.lastIndexOf('|');
  if (first < 0 || last <= first) return null;
  const size = Number(dl.slice(last + 1));
  if (!Number.isSafeInteger(size) || size < 0 || dl.slice(last + 1) === '') return null;
  const share = dl.slice(0, first);
  const path = dl.slice(first + 1, last);
  if (share === 'wall') return { path: '', name: path, size, wallId: path };
  const name = path.split(/[\\/]/).filter(Boolean).pop();
  if (!name) return null;
  return { path, name, size, share: share || undefined };
}

// The downloads the store holds part of, with how many bytes: what a reload, a closed tab or a drop left behind.
export async function unfinishedDownloads(): Promise<{ req: DownloadRequest; held: number }[]> {
  const d = await db();
  const ranges = new Map<string, Range[]>();
  if (d) {
    await eachChunk(d, (v) => {
      const list = ranges.get(v.dl) || [];
      list.push([v.pos, v.pos + v.data.size]);
      ranges.set(v.dl, list);
    });
  } else {
    for (const [dl, chunks] of memory) ranges.set(dl, chunks.map((c): Range => [c.pos, c.pos + c.data.size]));
  }
  const remembered = storedRequests();
  const out: { req: DownloadRequest; held: number }[] = [];
  for (const [dl, list] of ranges) {
    const req = requestOfKey(dl, remembered[dl]);
    const held = mergeRanges(list).reduce((n, [s, e]) => n + Math.min(e, req ? req.size : e) - s, 0);
    if (req && held < req.size) out.push({ req, held });
  }
  return out;
}

// A stored or arriving piece of the file at its position.
export interface Piece { pos: number; data: Blob }

export interface DownloadHandle {
  done: Promise<Blob>;
  // The merged ranges held now (stored or about to be).
  held(): Range[];
  // Every held piece, stored ones and those still waiting for storage.
  pieces(): Promise<Piece[]>;
  // Asks the PC to send from `offset` first (only for a played download).
  seek(offset: number): void;
  cancel(reason: string): void;
  onMeta: (m: Message) => void;
  onData: () => void;
}

// Small writes: the PC raises its rate only while the page holds at most 512 KiB not yet stored, so bytes do not
// wait here for a bigger write.
const FLUSH_BYTES = 256 * 1024;
const STATS_INTERVAL_MS = 500;
const ACK_WAIT_MS = 5000;

// Resolves to the saved file as a Blob (backed by IndexedDB) once "file-complete" arrived and every byte is stored.
export function download(link: Link, req: DownloadRequest, onProgress: (p: DownloadProgress) => void): Promise<Blob> {
  return startDownload(link, req, onProgress).done;
}

// As download(), but a PC still winding down the download before (BUSY) is asked again every second, a few times;
// `onWait` hears of each wait.
export async function downloadWhenFree(link: Link, req: DownloadRequest, onProgress: (p: DownloadProgress) => void, onWait: () => void = () => {}): Promise<Blob> {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await download(link, req, onProgress);
    } catch (err) {
      if ((err as Error).message !== BUSY || attempt >= 8) throw err;
      onWait();
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }
}

export function startDownload(link: Link, req: DownloadRequest, onProgress: (p: DownloadProgress) => void): DownloadHandle {
  const dl = downloadKey(req);
  let held: Range[] = [];
  let finished = false;
  let cancelled: string | null = null;
  let seekAsked = -1;
  // Placed bytes not yet in storage, by position.
  const unstored = new Map<number, Blob>();
  let current: { pending: ArrayBuffer[]; at: number } = { pending: [], at: -1 };
  const handle: DownloadHandle = {
    done: Promise.resolve(new Blob([])),
    held: () => held.map((r): Range => [r[0], r[1]]),
    pieces: async () => {
      // What waits for storage is taken first: a piece stored meanwhile is then in what storage returns.
      const waiting = [...unstored].map(([pos, data]): Piece => ({ pos, data }));
      if (current.pending.length) waiting.push({ pos: current.at, data: new Blob(current.pending) });
      const stored = (await chunksOf(dl).catch(() => [] as Chunk[])).map((c): Piece => ({ pos: c.pos, data: c.data }));
      return [...stored, ...waiting];
    },
    seek: (offset) => {
      if (finished || !req.play || offset === seekAsked) return;
      seekAsked = offset;
      try { link.send({ type: 'download:seek', offset }); } catch { /* closed */ }
    },
    cancel: (reason) => { cancelled = reason; },
    onMeta: () => {},
    onData: () => {},
  };
  handle.done = run();
  return handle;

  async function run(): Promise<Blob> {
    try {
      held = mergeRanges((await chunksOf(dl)).map((c): Range => [c.pos, c.pos + c.data.size]));
    } catch { held = []; }
    const resumed = held.reduce((n, [s, e]) => n + e - s, 0);

    return new Promise<Blob>((resolve, reject) => {
      let meta: Message | null = null;
      let queue: Range[] = [];
      let pos = -1;
      let seeking = false;
      let received = 0; // bytes of this run
      let written = 0; // of them, stored
      let pendingBytes = 0;
      let writes: Promise<void> = Promise.resolve();
      let failed: Error | null = null;
      let complete = false;
      let failing = false;
      let idle: ReturnType<typeof setTimeout> | undefined;
      let reported = 0;
      let reportedWritten = 0;

      const stats = setInterval(() => {
        if (cancelled !== null && !finished) { fail(cancelled); return; }
        // Bytes held back for a bigger write go to storage now: the host may be waiting for them to be consumed.
        flush();
        // Reports while bytes flow or wait for storage: the host paces itself by what the page has consumed.
        if (received === reported && written === reportedWritten) return;
        reported = received;
        reportedWritten = written;
        try { link.send({ type: 'recv-stats', written: resumed + written, buffered: received - written }); } catch { /* closed */ }
      }, STATS_INTERVAL_MS);

      const finish = (err: Error | null, blob?: Blob) => {
        if (finished) return;
        finished = true;
        clearInterval(stats);
        clearTimeout(idle);
        link.onBinary = () => {};
        link.onMessage = previous;
        if (err) reject(err); else resolve(blob!);
      };
      const arm = () => {
        clearTimeout(idle);
        idle = setTimeout(() => finish(new Error('下载中断：电脑长时间没有发送数据')), 30000);
      };
      const flush = () => {
        if (!current.pending.length) return;
        const c: Chunk = { dl, pos: current.at, data: new Blob(current.pending), at: Date.now() };
        const n = pendingBytes;
        current = { pending: [], at: -1 };
        pendingBytes = 0;
        unstored.set(c.pos, c.data);
        writes = writes.then(() => putChunk(c)).then(() => { written += n; }, (e) => { failed = failed || e; })
          .then(() => { if (unstored.get(c.pos) === c.data) unstored.delete(c.pos); });
      };
      const fail = (text: string) => {
        if (finished || failing) return;
        try { link.send({ type: 'recv-error', reason: text, fileName: req.name }); } catch { /* closed */ }
        if (!meta || complete) { finish(new Error(text)); return; }
        // The PC stops at its next chunk and answers with "file-ack"; until then it would refuse the next download.
        failing = true;
        clearTimeout(idle);
        link.onBinary = () => {};
        const stopped = link.waitFor((m) => m.type === 'file-ack' || m.type === 'file-complete', ACK_WAIT_MS);
        stopped.then(() => finish(new Error(text)), () => finish(new Error(text)));
      };
      const settle = async () => {
        flush();
        await writes;
        if (failed) { fail(`保存失败：${failed.message}`); return; }
        const size = Number(meta!.fileSize);
        if (size === 0) { finish(null, new Blob([])); return; }
        const chunks = (await chunksOf(dl)).sort((a, b) => a.pos - b.pos);
        const have = mergeRanges(chunks.map((c): Range => [c.pos, c.pos + c.data.size]));
        if (have.length !== 1 || have[0][0] !== 0 || have[0][1] < size) { fail('文件不完整'); return; }
        finish(null, assemble(chunks, size));
      };

      const previous = link.onMessage;
      link.onMessage = (m) => {
        previous(m);
        if (m.type === 'file-meta' && !meta) {
          meta = m;
          const size = Number(m.fileSize) || 0;
          const start = Number.isInteger(m.offset) ? (m.offset as number) : 0;
          seeking = m.seek === true;
          // The host's order: the pieces of its layout, or the file from `offset`, minus what is held here.
          const layout = Array.isArray(m.layout) ? (m.layout as { offset: number; size: number }[]) : [];
          const order: Range[] = layout.length >= 2 ? layout.map((p): Range => [Number(p.offset), Number(p.offset) + Number(p.size)]) : [[start, size]];
          queue = subtractRanges(order, held).filter(([s, e]) => s < e);
          pos = seeking ? -1 : queue.length ? queue[0][0] : -1;
          arm();
          onProgress({ received: 0, size, resumed });
          handle.onMeta(m);
        } else if (m.type === 'download:offset' && meta && seeking) {
          // With seeking on, every range is announced just before its first chunk.
          flush();
          pos = Number(m.offset);
          arm();
        } else if (m.type === 'file-complete' && meta && !complete && !failing) {
          complete = true;
          clearTimeout(idle);
          settle().catch((e) => fail(`保存失败：${e.message}`));
        } else if (m.type === 'file-ack' && m.success === false && !failing) {
          const reason = m.reason === 'no-perm' ? '没有下载权限' : m.reason === 'busy' ? BUSY : m.reason === 'not-found' ? '文件不存在' : '文件不存在或发送失败';
          finish(new Error(reason));
        }
      };
      link.onBinary = (data) => {
        if (!meta || complete || finished) return;
        const size = Number(meta.fileSize) || 0;
        if (seeking) {
          if (pos < 0 || pos + data.byteLength > size) { fail('收到的数据与文件不符'); return; }
        } else if (pos < 0 || pos + data.byteLength > queue[0][1]) { fail('收到的数据与文件不符'); return; }
        arm();
        if (current.at < 0) current.at = pos;
        current.pending.push(data);
        pendingBytes += data.byteLength;
        received += data.byteLength;
        held = mergeRanges([...held, [pos, pos + data.byteLength]]);
        pos += data.byteLength;
        if (!seeking && pos === queue[0][1]) {
          queue.shift();
          pos = queue.length ? queue[0][0] : -1;
          flush();
        } else if (pendingBytes >= FLUSH_BYTES) {
          flush();
        }
        onProgress({ received, size, resumed });
        handle.onData();
      };

      const request: Record<string, unknown> = req.wallId
        ? { type: 'wall:download', id: req.wallId }
        : { type: 'file:download', path: req.path, fileName: req.name };
      if (req.share && !req.wallId) request.share = req.share;
      if (req.play) { request.play = true; request.moovFirst = true; request.seek = true; }
      if (held.length) request.have = held;
      try { link.send(request); } catch (e) { finish(e as Error); return; }
      arm();
    });
  }
}

// The whole file from its sorted chunks; overlapping pieces (a resumed run may repeat bytes) are cut so each byte
// appears once.
function assemble(chunks: Chunk[], size: number): Blob {
  const parts: Blob[] = [];
  let at = 0;
  for (const c of chunks) {
    const end = c.pos + c.data.size;
    if (end <= at) continue;
    parts.push(c.data.slice(at - c.pos, Math.min(end, size) - c.pos));
    at = Math.min(end, size);
    if (at >= size) break;
  }
  return new Blob(parts);
}

// A file-sized Blob of the held pieces with zeros in the gaps: what a player reads of the file so far. The zeros
// are slices of one small Blob, so nothing of the file's size is allocated.
const ZERO_BYTES = 1 << 20;
let zero: Blob | null = null;
export function sparseBlob(pieces: Piece[], size: number, type: string): Blob {
  zero = zero || new Blob([new Uint8Array(ZERO_BYTES)]);
  const sorted = [...pieces].sort((a, b) => a.pos - b.pos);
  const parts: Blob[] = [];
  let at = 0;
  const gap = (to: number) => {
    while (at < to) {
      const n = Math.min(to - at, ZERO_BYTES);
      parts.push(n === ZERO_BYTES ? zero! : zero!.slice(0, n));
      at += n;
    }
  };
  for (const p of sorted) {
    const end = Math.min(p.pos + p.data.size, size);
    if (end <= at) continue;
    gap(p.pos);
    parts.push(p.data.slice(at - p.pos, end - p.pos));
    at = end;
  }
  gap(size);
  return new Blob(parts, { type });
}

// Hands a Blob to the browser as a file download.
export function saveBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
  // The browser has taken the file by then; the stored chunks stay until the next download of it replaces them.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
