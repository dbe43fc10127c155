// The page's storage worker: downloaded bytes arrive here from the page (the buffers are handed over, not copied)
// and are written off the page's main thread. Where the browser has the origin private file system with
// synchronous access handles, each download is one real file written in place at its offsets; the ranges written
// are kept in a small file beside it, so a download cut short resumes. Elsewhere the bytes go to IndexedDB, a
// transaction per 256 KiB. Every write is acknowledged with its size once it is in storage: the page reports
// progress to the PC from those acknowledgements only.
import { Chunk, OPFS_FOLDER, SIDE_SUFFIX, SideRecord, db, fileNameOf, isQuotaError, putChunks, storedChunks } from './chunkdb';
import { Range, addRange, mergeRanges, validRanges } from './ranges';

export type ToWorker =
  | { op: 'open'; id: number; dl: string; opfs: boolean }
  | { op: 'write'; id: number; pos: number; data: ArrayBuffer }
  | { op: 'flush'; id: number; seq: number }
  | { op: 'close'; id: number; size: number };
export type FromWorker =
  | { op: 'opened'; id: number; mode: 'opfs' | 'idb'; ranges: Range[] }
  | { op: 'written'; id: number; bytes: number }
  | { op: 'flushed'; id: number; seq: number; ranges: Range[] }
  | { op: 'closed'; id: number; ranges: Range[] }
  | { op: 'error'; id: number; quota: boolean; message: string };

// What the DOM library of this compiler does not name: the worker-only synchronous handle.
interface SyncHandle {
  read(buf: Uint8Array, o: { at: number }): number;
  write(buf: Uint8Array, o: { at: number }): number;
  truncate(size: number): void;
  getSize(): number;
  flush(): void;
  close(): void;
}
type SyncFileHandle = FileSystemFileHandle & { createSyncAccessHandle(): Promise<SyncHandle> };

// IndexedDB writes: the PC raises its rate only while the page holds at most 512 KiB not yet stored.
const BATCH_BYTES = 256 * 1024;
// The ranges file is rewritten after this many bytes, and on every flush and close: after a crash the download
// resumes from a little earlier, never from bytes that were not written.
const SIDE_EVERY_BYTES = 4 << 20;

interface Target {
  dl: string;
  ranges: Range[];
  failed: boolean;
  // Opened: its mode is known, writes go straight to storage.
  ready: boolean;
  // Operations of this download, in the order they came: opening is asynchronous, and IndexedDB writes are too.
  chain: Promise<void>;
  file?: { data: SyncHandle; side: SyncHandle; sinceSide: number };
  batch?: { at: number; parts: ArrayBuffer[]; bytes: number };
}

const targets = new Map<number, Target>();
const post = (m: FromWorker) => (self as unknown as Worker).postMessage(m);
const encoder = new TextEncoder();

async function openFile(t: Target): Promise<boolean> {
  const storage = (navigator as Navigator & { storage?: StorageManager }).storage;
  if (!storage || typeof storage.getDirectory !== 'function') return false;
  if (typeof (FileSystemFileHandle.prototype as Partial<SyncFileHandle>).createSyncAccessHandle !== 'function') return false;
  const dir = await (await storage.getDirectory()).getDirectoryHandle(OPFS_FOLDER, { create: true });
  const name = fileNameOf(t.dl);
  const data = await ((await dir.getFileHandle(name, { create: true })) as SyncFileHandle).createSyncAccessHandle();
  let side: SyncHandle;
  try {
    side = await ((await dir.getFileHandle(name + SIDE_SUFFIX, { create: true })) as SyncFileHandle).createSyncAccessHandle();
  } catch (e) {
    data.close();
    throw e;
  }
  let ranges: Range[] = [];
  try {
    const buf = new Uint8Array(side.getSize());
    side.read(buf, { at: 0 });
    const rec = JSON.parse(new TextDecoder().decode(buf)) as SideRecord;
    // Only what the file really has: a ranges file of another download, or one ahead of its data, is not trusted.
    const size = data.getSize();
    if (rec && rec.dl === t.dl) ranges = validRanges(rec.ranges).filter(([, e]) => e <= size);
  } catch { /* new, or unreadable: start over */ }
  t.file = { data, side, sinceSide: 0 };
  t.ranges = ranges;
  writeSide(t);
  return true;
}

function writeSide(t: Target) {
  if (!t.file) return;
  const rec: SideRecord = { dl: t.dl, ranges: t.ranges, at: Date.now() };
  const bytes = encoder.encode(JSON.stringify(rec));
  t.file.side.truncate(0);
  t.file.side.write(bytes, { at: 0 });
  t.file.sinceSide = 0;
}

async function open(id: number, dl: string, opfs: boolean) {
  const t: Target = { dl, ranges: [], failed: false, ready: false, chain: Promise.resolve() };
  targets.set(id, t);
  t.chain = (async () => {
    let mode: 'opfs' | 'idb' = 'idb';
    try {
      // Another tab writing the same download holds its file: this one then stores in IndexedDB.
      if (opfs && await openFile(t)) mode = 'opfs';
    } catch { /* below */ }
    if (mode === 'idb') {
      const d = await db();
      if (!d) { fail(id, t, new Error('无法使用手机存储')); return; }
      t.ranges = mergeRanges((await storedChunks(d, dl)).map((c): Range => [c.pos, c.pos + c.data.size]));
    }
    t.ready = true;
    post({ op: 'opened', id, mode, ranges: t.ranges });
  })().catch((e) => fail(id, t, e));
}

function fail(id: number, t: Target, e: unknown) {
  if (t.failed) return;
  t.failed = true;
  post({ op: 'error', id, quota: isQuotaError(e), message: e instanceof Error ? e.message : String(e) });
}

// The IndexedDB batch as one chunk record, stored in order after what was queued before it.
function storeBatch(id: number, t: Target) {
  const b = t.batch;
  if (!b || !b.bytes) return;
  t.batch = undefined;
  const chunk: Chunk = { dl: t.dl, pos: b.at, data: new Blob(b.parts), at: Date.now() };
  t.chain = t.chain.then(async () => {
    if (t.failed) return;
    const d = await db();
    if (!d) throw new Error('无法使用手机存储');
    await putChunks(d, [chunk]);
    t.ranges = addRange(t.ranges, [b.at, b.at + b.bytes]);
    post({ op: 'written', id, bytes: b.bytes });
  }).catch((e) => fail(id, t, e));
}

function write(id: number, t: Target, pos: number, data: ArrayBuffer) {
  if (t.failed) return;
  const bytes = new Uint8Array(data);
  if (t.file) {
    const f = t.file;
    try {
      const n = f.data.write(bytes, { at: pos });
      if (n !== bytes.byteLength) throw new DOMException('short write', 'QuotaExceededError');
    } catch (e) {
      fail(id, t, e);
      try { writeSide(t); } catch { /* the data is what counts */ }
      return;
    }
    t.ranges = addRange(t.ranges, [pos, pos + bytes.byteLength]);
    f.sinceSide += bytes.byteLength;
    if (f.sinceSide >= SIDE_EVERY_BYTES) {
      try { writeSide(t); } catch (e) { fail(id, t, e); return; }
    }
    post({ op: 'written', id, bytes: bytes.byteLength });
    return;
  }
  const b = t.batch;
  if (b && b.at + b.bytes === pos) {
    b.parts.push(data);
    b.bytes += data.byteLength;
  } else {
    storeBatch(id, t);
    t.batch = { at: pos, parts: [data], bytes: data.byteLength };
  }
  if (t.batch!.bytes >= BATCH_BYTES) storeBatch(id, t);
}

self.onmessage = (ev: MessageEvent<ToWorker>) => {
  const m = ev.data;
  if (m.op === 'open') { void open(m.id, m.dl, m.opfs); return; }
  const t = targets.get(m.id);
  if (!t) return;
  if (m.op === 'write') {
    // Writes wait only while the download is still opening; after that a file write happens at once.
    if (t.ready) write(m.id, t, m.pos, m.data);
    else t.chain = t.chain.then(() => write(m.id, t, m.pos, m.data));
  } else if (m.op === 'flush') {
    storeBatch(m.id, t);
    t.chain = t.chain.then(() => {
      if (t.file && !t.failed) { t.file.data.flush(); writeSide(t); }
      post({ op: 'flushed', id: m.id, seq: m.seq, ranges: t.ranges });
    }).catch((e) => fail(m.id, t, e));
  } else if (m.op === 'close') {
    storeBatch(m.id, t);
    t.chain = t.chain.then(() => {
      if (t.file) {
        const f = t.file;
        t.file = undefined;
        try {
          // A file that held more (a longer one of the same name before) ends at the download's size.
          if (!t.failed && m.size >= 0 && f.data.getSize() > m.size) f.data.truncate(m.size);
          f.data.flush();
          writeSide({ ...t, file: f });
        } finally {
          f.data.close();
          f.side.close();
        }
      }
    }).catch((e) => fail(m.id, t, e)).then(() => {
      targets.delete(m.id);
      post({ op: 'closed', id: m.id, ranges: t.ranges });
    });
  }
};
