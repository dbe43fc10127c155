// The IndexedDB store of downloaded chunks, shared by the page and its storage worker: one record per stored piece
// of a file, keyed by the download and the piece's position.
export const DB_NAME = 'mirohost-phone';

// `at`: when the chunk was stored, so that downloads given up long ago can be told apart and cleared.
export type Chunk = { dl: string; pos: number; data: Blob; at?: number };

let dbPromise: Promise<IDBDatabase | null> | null = null;

// Null where IndexedDB is refused (some private windows) or missing.
export function db(): Promise<IDBDatabase | null> {
  dbPromise = dbPromise || new Promise((resolve) => {
    try {
      if (typeof indexedDB === 'undefined') { resolve(null); return; }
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

export function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error || new DOMException('aborted', 'AbortError'));
  });
}

export const keysOf = (dl: string) => IDBKeyRange.bound([dl, 0], [dl, Number.MAX_SAFE_INTEGER]);

export async function storedChunks(d: IDBDatabase, dl: string): Promise<Chunk[]> {
  const tx = d.transaction('chunks', 'readonly');
  const req = tx.objectStore('chunks').getAll(keysOf(dl));
  await done(tx);
  return req.result as Chunk[];
}

export async function putChunks(d: IDBDatabase, chunks: Chunk[]): Promise<void> {
  const tx = d.transaction('chunks', 'readwrite');
  const store = tx.objectStore('chunks');
  for (const c of chunks) store.put(c);
  await done(tx);
}

export async function deleteChunks(d: IDBDatabase, dl: string): Promise<void> {
  const tx = d.transaction('chunks', 'readwrite');
  tx.objectStore('chunks').delete(keysOf(dl));
  await done(tx);
}

// Every chunk record in the store, one at a time, in one read-only transaction.
export async function eachChunk(d: IDBDatabase, visit: (chunk: Chunk) => void): Promise<void> {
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

// What a full store looks like, from IndexedDB, a file handle or a Blob: the browser names it so.
export const isQuotaError = (e: unknown) => !!e && typeof e === 'object' && (e as { name?: string }).name === 'QuotaExceededError';

// The name of a download's file in the page's private file system: a hash of its key (keys hold paths of any
// length and character); the key itself is kept beside it and checked, so a collision only costs a fresh start.
export function fileNameOf(dl: string): string {
  let h1 = 0x811c9dc5;
  let h2 = 0x01000193;
  for (let i = 0; i < dl.length; i += 1) {
    const c = dl.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 0x01000193);
    h2 = Math.imul(h2 ^ c, 0x5bd1e995) ^ (h2 >>> 15);
  }
  return `dl-${(h1 >>> 0).toString(16).padStart(8, '0')}${(h2 >>> 0).toString(16).padStart(8, '0')}`;
}

// The folder of downloads in the origin's private file system, and what is kept beside each file.
export const OPFS_FOLDER = 'downloads';
export const SIDE_SUFFIX = '.json';
export interface SideRecord { dl: string; ranges: [number, number][]; at: number }
