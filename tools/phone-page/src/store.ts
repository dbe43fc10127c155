// Where a download's bytes go on the page's side of the storage worker (store-worker.ts): a `Sink` takes the bytes
// as they arrive and says what is stored; the worker's sink hands each buffer over to the worker and counts only
// what it acknowledges as written. Also the page's view of the worker's files: which downloads they hold, and
// removing them.
import { Chunk, OPFS_FOLDER, SIDE_SUFFIX, SideRecord, db, fileNameOf, storedChunks } from './chunkdb';
import { Range, heldBytes, mergeRanges, validRanges } from './ranges';
import type { FromWorker, ToWorker } from './store-worker';

// A stored or arriving piece of the file at its position.
export interface Piece { pos: number; data: Blob }

export interface Sink {
  // Where the bytes go: a file of the private file system or IndexedDB through the worker, or the page's own store.
  readonly kind: 'file' | 'worker-db' | 'page';
  // What storage held of the file before this run.
  readonly held: Range[];
  // Bytes of this run in storage.
  readonly written: number;
  write(pos: number, data: ArrayBuffer): void;
  // Bytes held back for a bigger write go to storage now.
  push(): void;
  // Every held piece, stored ones and those on their way to storage.
  pieces(): Promise<Piece[]>;
  // Once every byte is stored: the whole file, or an error when some are missing.
  complete(size: number): Promise<Blob>;
  // Stops writing; what is stored stays for a later run.
  close(): void;
  // A write that failed (a full store among them): the download stops.
  onError: (e: unknown) => void;
}

export const INCOMPLETE = '文件不完整';

// The whole file from its sorted chunks; overlapping pieces (a resumed run may repeat bytes) are cut so each byte
// appears once.
export function assemble(chunks: Chunk[], size: number): Blob {
  const parts: Blob[] = [];
  let at = 0;
  for (const c of [...chunks].sort((a, b) => a.pos - b.pos)) {
    const end = c.pos + c.data.size;
    if (end <= at) continue;
    parts.push(c.data.slice(at - c.pos, Math.min(end, size) - c.pos));
    at = Math.min(end, size);
    if (at >= size) break;
  }
  return new Blob(parts);
}

export const isWhole = (ranges: Range[], size: number) => {
  const have = mergeRanges(ranges);
  return size === 0 || (have.length === 1 && have[0][0] === 0 && have[0][1] >= size);
};

// ---- the worker ----

let worker: Worker | null | undefined;
let nextId = 1;
const listeners = new Map<number, (m: FromWorker) => void>();

function storeWorker(): Worker | null {
  if (worker !== undefined) return worker;
  worker = null;
  try {
    if (typeof Worker !== 'function' || typeof document === 'undefined') return null;
    const w = new Worker('/tool/store-worker.js');
    w.onmessage = (ev: MessageEvent<FromWorker>) => listeners.get(ev.data.id)?.(ev.data);
    // A worker that cannot start or breaks fails what it holds; later downloads store on the page.
    w.onerror = (ev) => {
      ev.preventDefault();
      worker = null;
      w.terminate();
      for (const [id, l] of [...listeners]) l({ op: 'error', id, quota: false, message: ev.message || '存储出错' });
    };
    worker = w;
  } catch {
    worker = null;
  }
  return worker;
}

// Where the browser offers its private file system (a secure page): the worker writes files there.
const hasPrivateFiles = () => typeof navigator !== 'undefined' && typeof isSecureContext !== 'undefined' && isSecureContext
  && !!navigator.storage && typeof navigator.storage.getDirectory === 'function';

async function filesFolder(): Promise<FileSystemDirectoryHandle | null> {
  if (!hasPrivateFiles()) return null;
  try {
    return await (await navigator.storage.getDirectory()).getDirectoryHandle(OPFS_FOLDER, { create: false });
  } catch {
    return null;
  }
}

// A sink that stores through the worker (in a file where `files` allows and the browser can), or null where there
// is no worker (the page then stores itself).
export async function openWorkerSink(dl: string, files: boolean): Promise<Sink | null> {
  const w = storeWorker();
  if (!w) return null;
  const id = nextId++;
  let mode: 'opfs' | 'idb' | null = null;
  let held: Range[] = [];
  let written = 0;
  let failed: unknown = null;
  let closing: Promise<Range[]> | null = null;
  let seq = 0;
  const flushes = new Map<number, (r: Range[]) => void>();
  let closed: (r: Range[]) => void = () => {};
  let opened: (ok: boolean) => void = () => {};
  const opening = new Promise<boolean>((resolve) => { opened = resolve; });
  const send = (m: ToWorker, transfer: Transferable[] = []) => {
    try { (worker || w).postMessage(m, transfer); } catch (e) { fault(e); }
  };
  const fault = (e: unknown) => {
    if (failed) return;
    failed = e;
    opened(false);
    for (const f of flushes.values()) f([]);
    flushes.clear();
    closed([]);
    sink.onError(e);
  };
  listeners.set(id, (m) => {
    if (m.op === 'opened') { mode = m.mode; held = m.ranges; opened(true); }
    else if (m.op === 'written') written += m.bytes;
    else if (m.op === 'flushed') { flushes.get(m.seq)?.(m.ranges); flushes.delete(m.seq); }
    else if (m.op === 'closed') { listeners.delete(id); closed(m.ranges); }
    else if (m.op === 'error') {
      const e = new Error(m.message);
      if (m.quota) e.name = 'QuotaExceededError';
      fault(e);
    }
  });
  const flush = () => new Promise<Range[]>((resolve) => {
    if (failed) { resolve([]); return; }
    seq += 1;
    flushes.set(seq, resolve);
    send({ op: 'flush', id, seq });
  });
  const close = (size: number) => {
    closing = closing || new Promise<Range[]>((resolve) => {
      closed = resolve;
      if (failed && !worker) { resolve([]); return; }
      send({ op: 'close', id, size });
    });
    return closing;
  };
  const sink: Sink = {
    get kind() { return mode === 'opfs' ? 'file' as const : 'worker-db' as const; },
    get held() { return held; },
    get written() { return written; },
    write: (pos, data) => {
      if (failed || closing) return;
      send({ op: 'write', id, pos, data }, [data]);
    },
    push: () => { if (mode === 'idb' && !failed && !closing) void flush(); },
    pieces: async () => {
      const ranges = await flush();
      if (mode === 'opfs') {
        const file = await fileOf(dl);
        return file ? ranges.map(([s, e]): Piece => ({ pos: s, data: file.slice(s, e) })) : [];
      }
      const d = await db();
      return d ? (await storedChunks(d, dl)).map((c): Piece => ({ pos: c.pos, data: c.data })) : [];
    },
    complete: async (size) => {
      const ranges = await close(size);
      if (failed) throw failed;
      if (!isWhole(ranges, size)) throw new Error(INCOMPLETE);
      if (size === 0) return new Blob([]);
      if (mode === 'opfs') {
        const file = await fileOf(dl);
        if (!file || file.size < size) throw new Error(INCOMPLETE);
        return file.size === size ? file : file.slice(0, size);
      }
      const d = await db();
      if (!d) throw new Error(INCOMPLETE);
      return assemble(await storedChunks(d, dl), size);
    },
    close: () => { void close(-1); },
    onError: () => {},
  };
  send({ op: 'open', id, dl, opfs: files && hasPrivateFiles() });
  if (!(await opening)) {
    listeners.delete(id);
    return null;
  }
  return sink;
}

// The file of a download as it is stored now.
async function fileOf(dl: string): Promise<File | null> {
  const dir = await filesFolder();
  if (!dir) return null;
  try {
    return await (await dir.getFileHandle(fileNameOf(dl))).getFile();
  } catch {
    return null;
  }
}

// The downloads kept as files, with the ranges each holds and when it was last written.
export async function storedFiles(): Promise<SideRecord[]> {
  const dir = await filesFolder();
  if (!dir) return [];
  const out: SideRecord[] = [];
  try {
    for await (const entry of (dir as unknown as { values(): AsyncIterable<FileSystemHandle> }).values()) {
      if (entry.kind !== 'file' || !entry.name.endsWith(SIDE_SUFFIX)) continue;
      try {
        const rec = JSON.parse(await (await (entry as FileSystemFileHandle).getFile()).text()) as SideRecord;
        if (typeof rec.dl !== 'string' || fileNameOf(rec.dl) + SIDE_SUFFIX !== entry.name) continue;
        out.push({ dl: rec.dl, ranges: validRanges(rec.ranges), at: Number(rec.at) || 0 });
      } catch { /* being written, or not ours */ }
    }
  } catch { /* no folder */ }
  return out;
}

// Removes a download's file; one still being written stays (its download is running).
export async function forgetFile(dl: string): Promise<void> {
  const dir = await filesFolder();
  if (!dir) return;
  const name = fileNameOf(dl);
  for (const n of [name, name + SIDE_SUFFIX]) {
    try { await dir.removeEntry(n); } catch { /* absent or open */ }
  }
}

export { heldBytes };
