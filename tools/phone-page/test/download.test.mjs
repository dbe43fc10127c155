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
const { download, subtractRanges, mergeRanges } = await import(pathToFileURL(join(out, 'download.mjs')).href);

// The few things download() uses of the page's link.
function fakeLink() {
  return { sent: [], onMessage: () => {}, onBinary: () => {}, send(m) { this.sent.push(m); } };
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
  await assert.rejects(run, /不符/);
  assert.equal(link.sent.at(-1).type, 'recv-error');
  assert.equal(link.sent.at(-1).fileName, 'x');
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
