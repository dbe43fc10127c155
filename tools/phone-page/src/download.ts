// Downloads a host file into the page's store and saves it: the host sends "file-meta", then the bytes as binary
// messages with no header, in its range order (the whole file from `offset`, minus the ranges the page already
// holds), then "file-complete". The bytes go to storage as they come (store.ts: a worker's file, or IndexedDB), so
// a download cut short resumes with `have` naming what is already there, and nothing holds the whole file in
// memory.
import { Chunk, db, deleteChunks, eachChunk, isQuotaError, putChunks, storedChunks } from './chunkdb';
import { Link, Message } from './link';
import { Range, addRange, heldBytes, mergeRanges, subtractRanges } from './ranges';
import { INCOMPLETE, Piece, Sink, assemble, forgetFile, isWhole, openWorkerSink, storedFiles } from './store';

// The PC refuses a download while it still winds down the one before (a player just closed): it passes in a moment.
export const BUSY = '已有下载在进行，请稍候';

export { subtractRanges, mergeRanges } from './ranges';
export type { Range } from './ranges';

// A full store: what the page says when the phone has no room left for a download.
export const NO_ROOM = '手机存储空间不足，下载已停止（已收到的部分已保留，腾出空间后可继续）';

// ---- storage ----

// Where IndexedDB is refused (some private windows), chunks stay in memory: no resume across visits, but the
// download itself still works.
const memory = new Map<string, Chunk[]>();

async function chunksOf(dl: string): Promise<Chunk[]> {
  const d = await db();
  return d ? storedChunks(d, dl) : [...(memory.get(dl) || [])];
}

async function putChunk(c: Chunk): Promise<void> {
  const d = await db();
  if (d) { await putChunks(d, [c]); return; }
  const list = memory.get(c.dl) || [];
  memory.set(c.dl, [...list.filter((x) => x.pos !== c.pos), c]);
}

export async function forget(dl: string): Promise<void> {
  const d = await db();
  memory.delete(dl);
  forgetRequest(dl);
  await forgetFile(dl);
  if (d) await deleteChunks(d, dl);
}

export const EXPIRY_MS = 7 * 24 * 3600 * 1000;
const SAVED_KEEP_MS = 3600 * 1000;

// The downloads whose newest chunk is older than `maxAgeMs`; a chunk without a date (stored by an older page)
// counts as old.
export function expiredDownloads(records: { dl: string; at?: number }[], now: number, maxAgeMs = EXPIRY_MS): string[] {
  const newest = new Map<string, number>();
  for (const r of records) newest.set(r.dl, Math.max(newest.get(r.dl) ?? -Infinity, typeof r.at === 'number' ? r.at : -Infinity));
  return [...newest].filter(([, at]) => now - at > maxAgeMs).map(([dl]) => dl);
}

// Clears partial downloads given up more than a week ago: nothing else ever would, and they may be large.
export async function expireOldDownloads(now = Date.now()): Promise<string[]> {
  const d = await db();
  const records: { dl: string; at?: number }[] = [];
  if (d) await eachChunk(d, (v) => records.push({ dl: v.dl, at: v.at }));
  const saved: string[] = [];
  for (const f of await storedFiles()) {
    records.push({ dl: f.dl, at: f.at });
    // A whole file was saved by the page that finished it; one that closed before clearing it leaves it here.
    const req = requestOfKey(f.dl);
    if (req && isWhole(f.ranges, req.size) && now - f.at > SAVED_KEEP_MS) saved.push(f.dl);
  }
  const old = [...new Set([...expiredDownloads(records, now), ...saved])];
  for (const dl of old) await forget(dl);
  return old;
}

// ---- one download ----

export interface DownloadProgress {
  received: number; size: number; resumed: number;
  // Where the bytes are stored (see Sink).
  store?: Sink['kind'];
}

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
  for (const f of await storedFiles()) ranges.set(f.dl, [...(ranges.get(f.dl) || []), ...f.ranges]);
  const remembered = storedRequests();
  const out: { req: DownloadRequest; held: number }[] = [];
  for (const [dl, list] of ranges) {
    const req = requestOfKey(dl, remembered[dl]);
    const held = mergeRanges(list).reduce((n, [s, e]) => n + Math.min(e, req ? req.size : e) - s, 0);
    if (req && held < req.size) out.push({ req, held });
  }
  return out;
}

export type { Piece } from './store';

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

// Stores on the page's own thread, in IndexedDB (or memory): for a played download, whose player reads the stored
// pieces while more arrive, and where no worker runs.
async function openPageSink(dl: string): Promise<Sink> {
  let held: Range[] = [];
  try {
    held = mergeRanges((await chunksOf(dl)).map((c): Range => [c.pos, c.pos + c.data.size]));
  } catch { held = []; }
  // Placed bytes not yet in storage, by position.
  const unstored = new Map<number, Blob>();
  let current: { pending: ArrayBuffer[]; at: number; bytes: number } = { pending: [], at: -1, bytes: 0 };
  let writes: Promise<void> = Promise.resolve();
  let failed: unknown = null;
  let closed = false;
  const push = () => {
    if (!current.pending.length) return;
    const c: Chunk = { dl, pos: current.at, data: new Blob(current.pending), at: Date.now() };
    const n = current.bytes;
    current = { pending: [], at: -1, bytes: 0 };
    unstored.set(c.pos, c.data);
    writes = writes.then(() => (failed ? undefined : putChunk(c).then(() => { sink.written += n; })))
      .catch((e) => { if (!failed) { failed = e; sink.onError(e); } })
      .then(() => { if (unstored.get(c.pos) === c.data) unstored.delete(c.pos); });
  };
  const sink = {
    kind: 'page' as const,
    held,
    written: 0,
    write: (pos: number, data: ArrayBuffer) => {
      if (failed || closed) return;
      if (current.pending.length && current.at + current.bytes !== pos) push();
      if (current.at < 0) current.at = pos;
      current.pending.push(data);
      current.bytes += data.byteLength;
      if (current.bytes >= FLUSH_BYTES) push();
    },
    push,
    pieces: async () => {
      // What waits for storage is taken first: a piece stored meanwhile is then in what storage returns.
      const waiting = [...unstored].map(([pos, data]): Piece => ({ pos, data }));
      if (current.pending.length) waiting.push({ pos: current.at, data: new Blob(current.pending) });
      const stored = (await chunksOf(dl).catch(() => [] as Chunk[])).map((c): Piece => ({ pos: c.pos, data: c.data }));
      return [...stored, ...waiting];
    },
    complete: async (size: number) => {
      push();
      await writes;
      if (failed) throw failed;
      const chunks = await chunksOf(dl);
      if (!isWhole(chunks.map((c): Range => [c.pos, c.pos + c.data.size]), size)) throw new Error(INCOMPLETE);
      return size === 0 ? new Blob([]) : assemble(chunks, size);
    },
    close: () => { push(); closed = true; },
    onError: (_e: unknown) => {},
  };
  return sink;
}

// Resolves to the saved file as a Blob (backed by the page's storage) once "file-complete" arrived and every byte
// is stored.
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
  let sink: Sink | null = null;
  const handle: DownloadHandle = {
    done: Promise.resolve(new Blob([])),
    held: () => held.map((r): Range => [r[0], r[1]]),
    pieces: async () => (sink ? sink.pieces() : []),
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
    // A played download's player reads the pieces while more arrive: they stay on the page, in pieces that never
    // change. Everything else is written by the worker, off the page's thread.
    // A download begun in IndexedDB (by the page, or an older one) goes on there, so its bytes are not fetched again.
    const inDb = !req.play && (await chunksOf(dl).catch(() => [] as Chunk[])).length > 0;
    const s = (!req.play && await openWorkerSink(dl, !inDb).catch(() => null)) || await openPageSink(dl);
    sink = s;
    held = mergeRanges(s.held);
    const resumed = heldBytes(held);

    return new Promise<Blob>((resolve, reject) => {
      let meta: Message | null = null;
      let queue: Range[] = [];
      let pos = -1;
      let seeking = false;
      let received = 0; // bytes of this run
      let complete = false;
      let failing = false;
      let idle: ReturnType<typeof setTimeout> | undefined;
      let reported = 0;
      let reportedWritten = 0;

      const stats = setInterval(() => {
        if (cancelled !== null && !finished) { fail(cancelled); return; }
        // Bytes held back for a bigger write go to storage now: the host may be waiting for them to be consumed.
        s.push();
        // Reports while bytes flow or wait for storage: the host paces itself by what the page has consumed.
        const written = s.written;
        if (received === reported && written === reportedWritten) return;
        reported = received;
        reportedWritten = written;
        try { link.send({ type: 'recv-stats', written: resumed + written, buffered: Math.max(0, received - written) }); } catch { /* closed */ }
      }, STATS_INTERVAL_MS);

      const finish = (err: Error | null, blob?: Blob) => {
        if (finished) return;
        finished = true;
        clearInterval(stats);
        clearTimeout(idle);
        link.onBinary = () => {};
        link.onMessage = previous;
        if (err) { s.close(); reject(err); } else resolve(blob!);
      };
      const arm = () => {
        clearTimeout(idle);
        idle = setTimeout(() => finish(new Error('下载中断：电脑长时间没有发送数据')), 30000);
      };
      const fail = (text: string) => {
        if (finished || failing) return;
        try { link.send({ type: 'recv-error', reason: text, fileName: req.name }); } catch { /* closed */ }
        if (!meta || complete) { finish(new Error(text)); return; }
        // The PC stops at its next chunk and answers with "file-ack"; until then it would refuse the next download.
        failing = true;
        clearTimeout(idle);
        link.onBinary = () => {};
        s.close();
        const stopped = link.waitFor((m) => m.type === 'file-ack' || m.type === 'file-complete', ACK_WAIT_MS);
        stopped.then(() => finish(new Error(text)), () => finish(new Error(text)));
      };
      const storageFailed = (e: unknown) => fail(isQuotaError(e) ? NO_ROOM : `保存失败：${e instanceof Error ? e.message : String(e)}`);
      s.onError = storageFailed;
      const settle = async () => {
        const size = Number(meta!.fileSize);
        try {
          finish(null, await s.complete(size));
        } catch (e) {
          if ((e as Error).message === INCOMPLETE) fail(INCOMPLETE); else storageFailed(e);
        }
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
          queue = subtractRanges(order, held).filter(([s0, e]) => s0 < e);
          pos = seeking ? -1 : queue.length ? queue[0][0] : -1;
          arm();
          onProgress({ received: 0, size, resumed, store: s.kind });
          handle.onMeta(m);
        } else if (m.type === 'download:offset' && meta && seeking) {
          // With seeking on, every range is announced just before its first chunk.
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
        const n = data.byteLength;
        if (seeking) {
          if (pos < 0 || pos + n > size) { fail('收到的数据与文件不符'); return; }
        } else if (pos < 0 || pos + n > queue[0][1]) { fail('收到的数据与文件不符'); return; }
        arm();
        // The buffer is handed over to storage (a worker takes it): nothing here reads it afterwards.
        s.write(pos, data);
        received += n;
        held = addRange(held, [pos, pos + n]);
        pos += n;
        if (!seeking && pos === queue[0][1]) {
          queue.shift();
          pos = queue.length ? queue[0][0] : -1;
        }
        onProgress({ received, size, resumed, store: s.kind });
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
