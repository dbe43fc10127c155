// The page's download logic under Node, where there is no IndexedDB and chunks stay in memory: placement by the
// host's range order, "recv-stats" every 500 ms while bytes flow, resuming with `have`, refusing a stray chunk.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { build } from 'esbuild';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), 'phone-page-test-'));
process.on('exit', () => rmSync(out, { recursive: true, force: true }));
await build({ entryPoints: [join(here, '../src/download.ts')], outfile: join(out, 'download.mjs'), bundle: true, format: 'esm', platform: 'neutral', logLevel: 'error' });
await build({ entryPoints: [join(here, '../src/ranges.ts')], outfile: join(out, 'ranges.mjs'), bundle: true, format: 'esm', platform: 'neutral', logLevel: 'error' });
const { addRange, validRanges } = await import(pathToFileURL(join(out, 'ranges.mjs')).href);
const { download, startDownload, subtractRanges, mergeRanges, expiredDownloads, sparseBlob, requestOfKey, downloadKey } = await import(pathToFileURL(join(out, 'download.mjs')).href);

// The few things download() uses of the page's link.
function fakeLink() {
  return {
    sent: [], waiters: [], onMessage: () => {}, onBinary: () => {}, send(m) { this.sent.push(m); },
    waitFor(accepts, ms) {
      return new Promise((resolve, reject) => {
        const w = { accepts, resolve };
        this.waiters.push(w);
        setTimeout(() => { this.waiters = this.waiters.filter((x) => x !== w); reject(new Error('timeout')); }, ms);
      });
    },
    // A message from the PC: to the waiters first, as the page's link does, then to the handler.
    deliver(m) {
      const w = this.waiters.find((x) => x.accepts(m));
      if (w) { this.waiters = this.waiters.filter((x) => x !== w); w.resolve(m); }
      this.onMessage(m);
    },
  };
}
const bytes = (n, seed = 1) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + seed) & 255).buffer;
const settle = () => new Promise((r) => setImmediate(r));
async function blobBytes(blob) { return new Uint8Array(await blob.arrayBuffer()); }

test('range helpers', () => {
  const cases = [
    // [ranges, minus, expected]
    [[[0, 10]], [], [[0, 10]]],
    [[[0, 10]], [[0, 4]], [[4, 10]]],
    [[[0, 10]], [[3, 5], [8, 20]], [[0, 3], [5, 8]]],
    [[[0, 10]], [[0, 10]], []],
    [[[5, 10], [0, 5]], [[4, 6]], [[6, 10], [0, 4]]],
  ];
  for (const [ranges, minus, expected] of cases) assert.deepEqual(subtractRanges(ranges, minus), expected, JSON.stringify([ranges, minus]));
  assert.deepEqual(mergeRanges([[5, 8], [0, 2], [2, 4], [7, 9], [12, 12]]), [[0, 4], [5, 9]]);
  // One chunk at a time, as a download adds them: after the end, touching it, inside, before everything.
  for (const [merged, add, expected] of [
    [[], [0, 4], [[0, 4]]], [[[0, 4]], [4, 8], [[0, 8]]], [[[0, 4]], [6, 8], [[0, 4], [6, 8]]],
    [[[0, 4], [6, 8]], [3, 7], [[0, 8]]], [[[4, 8]], [0, 2], [[0, 2], [4, 8]]], [[[0, 4]], [2, 2], [[0, 4]]],
  ]) assert.deepEqual(addRange(merged.map((r) => [...r]), add), expected, JSON.stringify([merged, add]));
  // What a ranges record read back from storage holds is trusted only when well formed.
  assert.deepEqual(validRanges([[0, 4], [4, 6], [9, 8], [-1, 3], ['0', 5], [1.5, 3], [10, 12, 14], null]), [[0, 6]]);
  assert.deepEqual(validRanges({ 0: [0, 1] }), []);
});

test('places the chunks, reports every 500 ms while they come, and resumes with what it holds', async () => {
  mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
  try {
    const file = new Uint8Array(bytes(1000));
    const req = { path: 'C:/a/b.bin', name: 'b.bin', size: 1000 };

    // A first run stops after 600 bytes.
    let link = fakeLink();
    const first = download(link, req, () => {});
    await settle();
    assert.deepEqual(link.sent[0], { type: 'file:download', path: 'C:/a/b.bin', fileName: 'b.bin' });
    link.onMessage({ type: 'file-meta', fileName: 'b.bin', fileSize: 1000, offset: 0 });
    link.onBinary(file.slice(0, 400).buffer);
    await settle();
    mock.timers.tick(500);
    const stats = link.sent.filter((m) => m.type === 'recv-stats');
    assert.equal(stats.length, 1);
    assert.equal(stats[0].written + stats[0].buffered, 400);
    link.onBinary(file.slice(400, 600).buffer);
    await settle();
    mock.timers.tick(500);
    assert.equal(link.sent.filter((m) => m.type === 'recv-stats').length, 2);
    // Everything stored and nothing new: one last report says so, then they stop.
    await settle();
    mock.timers.tick(500);
    mock.timers.tick(500);
    assert.equal(link.sent.filter((m) => m.type === 'recv-stats').length, 3);
    assert.deepEqual(link.sent.filter((m) => m.type === 'recv-stats').at(-1), { type: 'recv-stats', written: 600, buffered: 0 });
    // The host gives up on the phone: the idle watch ends the run.
    mock.timers.tick(30000);
    await assert.rejects(first, /下载中断/);

    // The second run names the 600 bytes it holds and gets the rest.
    link = fakeLink();
    const second = download(link, req, () => {});
    await settle();
    assert.deepEqual(link.sent[0].have, [[0, 600]]);
    link.onMessage({ type: 'file-meta', fileName: 'b.bin', fileSize: 1000, offset: 0, resume: true });
    link.onBinary(file.slice(600, 1000).buffer);
    link.onMessage({ type: 'file-complete', fileName: 'b.bin', fileSize: 1000 });
    const blob = await second;
    assert.deepEqual(await blobBytes(blob), file);
  } finally {
    mock.timers.reset();
  }
});

test('a chunk past the range it belongs to is refused and reported to the host', async () => {
  const link = fakeLink();
  const run = download(link, { path: 'x', name: 'x', size: 10 }, () => {});
  await settle();
  link.onMessage({ type: 'file-meta', fileName: 'x', fileSize: 10, offset: 0 });
  link.onBinary(bytes(11));
  assert.equal(link.sent.at(-1).type, 'recv-error');
  assert.equal(link.sent.at(-1).fileName, 'x');
  // The download ends once the PC says it stopped sending, so that the next one is not refused as busy.
  let ended = false;
  run.catch(() => { ended = true; });
  await settle();
  assert.equal(ended, false);
  link.deliver({ type: 'file-ack', fileName: 'x', success: false });
  await assert.rejects(run, /不符/);
});

test('refusals of the host end the download with their reason', async () => {
  for (const [ack, text] of [[{ reason: 'no-perm' }, /没有下载权限/], [{ reason: 'busy' }, /已有下载/], [{}, /不存在/]]) {
    const link = fakeLink();
    const run = download(link, { path: 'y', name: 'y', size: 5 }, () => {});
    await settle();
    link.onMessage({ type: 'file-ack', fileName: 'y', success: false, ...ack });
    await assert.rejects(run, text);
  }
});

test('a played download follows the layout, then the announced ranges of a seek, and asks for the seek', async () => {
  const file = new Uint8Array(bytes(1000, 3));
  const link = fakeLink();
  const handle = startDownload(link, { path: 'v.mp4', name: 'v.mp4', size: 1000, play: true }, () => {});
  await settle();
  assert.deepEqual(link.sent[0], { type: 'file:download', path: 'v.mp4', fileName: 'v.mp4', play: true, moovFirst: true, seek: true });
  link.onMessage({ type: 'file-meta', fileName: 'v.mp4', fileSize: 1000, seek: true, layout: [{ offset: 0, size: 100 }, { offset: 900, size: 100 }, { offset: 100, size: 800 }] });
  // Each range is announced just before its bytes: head, moov, then a seek's window before the rest.
  for (const [s, e] of [[0, 100], [900, 1000], [100, 200], [600, 700], [200, 600], [700, 900]]) {
    link.onMessage({ type: 'download:offset', fileName: 'v.mp4', offset: s });
    link.onBinary(file.slice(s, e).buffer);
    if (s === 100) {
      assert.deepEqual(handle.held(), [[0, 200], [900, 1000]]);
      handle.seek(600);
      handle.seek(600);
    }
  }
  assert.deepEqual(link.sent.filter((m) => m.type === 'download:seek'), [{ type: 'download:seek', offset: 600 }]);
  link.onMessage({ type: 'file-complete', fileName: 'v.mp4', fileSize: 1000 });
  assert.deepEqual(await blobBytes(await handle.done), file);
});

test('a wall video is asked for by its id', async () => {
  const link = fakeLink();
  const handle = startDownload(link, { path: '', name: 'a.mp4', size: 4, wallId: 'abc' }, () => {});
  await settle();
  assert.deepEqual(link.sent[0], { type: 'wall:download', id: 'abc' });
  link.onMessage({ type: 'file-ack', fileName: 'a.mp4', success: false, reason: 'not-found' });
  await assert.rejects(handle.done, /不存在/);
});

test('abandoned downloads expire by their newest chunk', () => {
  const day = 24 * 3600 * 1000;
  const now = 100 * day;
  const cases = [
    // [records, expired]
    [[{ dl: 'a', at: now - 8 * day }], ['a']],
    [[{ dl: 'a', at: now - 8 * day }, { dl: 'a', at: now - day }], []],
    [[{ dl: 'a' }, { dl: 'b', at: now - 6 * day }], ['a']],
    [[{ dl: 'a', at: now - 7 * day }], []],
  ];
  for (const [records, expired] of cases) assert.deepEqual(expiredDownloads(records, now), expired, JSON.stringify(records));
});

test('a sparse Blob is as long as the file, with the held bytes in place and zeros between', async () => {
  const a = new Uint8Array([1, 2, 3]);
  const b = new Uint8Array([7, 8]);
  const blob = sparseBlob([{ pos: 5, data: new Blob([b]) }, { pos: 0, data: new Blob([a]) }, { pos: 1, data: new Blob([a]) }], 9, 'video/mp4');
  assert.equal(blob.type, 'video/mp4');
  assert.deepEqual([...await blobBytes(blob)], [1, 2, 3, 3, 0, 7, 8, 0, 0]);
  assert.equal(sparseBlob([], 3 * 1048576 + 5, '').size, 3 * 1048576 + 5);
});

test('a stored download is taken up again from its key, or from what was remembered of it', () => {
  const cases = [
    // [key, remembered, request]
    ['|/home/a/Desktop/视频 合集.bin|786432', undefined, { path: '/home/a/Desktop/视频 合集.bin', name: '视频 合集.bin', size: 786432, share: undefined }],
    ['TOKEN234|第一天/海边.jpg|100000', undefined, { path: '第一天/海边.jpg', name: '海边.jpg', size: 100000, share: 'TOKEN234' }],
    ['|C:\\Users\\a\\a|b.txt|7', undefined, { path: 'C:\\Users\\a\\a|b.txt', name: 'a|b.txt', size: 7, share: undefined }],
    ['wall|w42|5000', undefined, { path: '', name: 'w42', size: 5000, wallId: 'w42' }],
    ['wall|w42|5000', { path: '', name: 'Big.Trip.mp4', size: 5000, wallId: 'w42', play: true }, { path: '', name: 'Big.Trip.mp4', size: 5000, wallId: 'w42', play: undefined }],
    ['|/a/b.bin|', undefined, null],
    ['|/a/b.bin|-3', undefined, null],
    ['|/|12', undefined, null],
    ['no-separators', undefined, null],
  ];
  for (const [key, remembered, request] of cases) assert.deepEqual(requestOfKey(key, remembered), request, key);
  // What a key says is what the key was made of.
  for (const req of [{ path: '/x/y|z.mp4', name: 'y|z.mp4', size: 9, share: 'S1' }, { path: '', name: 'w', size: 3, wallId: 'w' }]) {
    const back = requestOfKey(downloadKey(req));
    assert.equal(downloadKey(back), downloadKey(req));
  }
});
