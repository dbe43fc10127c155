'use strict';
// The phone's side of a download without a network: a scripted host answers "file:download" with the messages a
// real host sends, and the file on disk must come out byte for byte.
const { test, describe, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { EventEmitter } = require('node:events');
const { download, Reassembler, rangeOrder, subtractRanges, normalizeHave, sha256File } = require('../download');
const { Phone } = require('../phone');

const CHUNK = 262144;
const source = (size) => crypto.randomBytes(size);
const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

// Sends `ranges` of `data` in chunks of at most `chunk` bytes that never cross a range end; with `seek`, each range is
// announced by "download:offset" first.
function hostMessages(data, ranges, { meta, seek = false, chunk = CHUNK, name = 'f.bin' } = {}) {
  const out = [{ type: 'file-meta', fileName: name, fileSize: data.length, totalChunks: Math.ceil(data.length / CHUNK), path: `/x/${name}`, ...meta, ...(seek ? { seek: true } : {}) }];
  for (const [s, e] of ranges) {
    if (s >= e) continue;
    if (seek) out.push({ type: 'download:offset', fileName: name, offset: s });
    for (let o = s; o < e; o += chunk) out.push({ binary: data.subarray(o, Math.min(e, o + chunk)) });
  }
  out.push({ type: 'file-complete', fileName: name, fileSize: data.length });
  return out;
}

// A phone whose channel is a script: whatever it sends, the host answers with `reply(request)`.
class ScriptedPhone extends EventEmitter {
  constructor(reply) {
    super();
    this.reply = reply;
    this.sent = [];
  }

  send(obj) {
    this.sent.push(obj);
    const messages = this.reply(obj) || [];
    setImmediate(() => { for (const m of messages) this.emit('message', m); });
  }
}

describe('download reassembly', () => {
  let dir;
  beforeEach(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dl-')); });
  afterEach(() => fs.rmSync(dir, { recursive: true, force: true }));

  test('range algebra and order match the host', () => {
    assert.deepEqual(subtractRanges([[90, 100], [0, 10], [40, 60]], [[0, 5], [95, 200]]), [[90, 95], [5, 10], [40, 60]]);
    assert.deepEqual(normalizeHave([[0, 1000], [500, 2000], [3000, 1], [7], 9, [-10, null], [4999.9, 1e20]], 5000), [[0, 1000], [500, 2000], [4999, 5000]]);
    const layout = [{ offset: 0, size: 262144 }, { offset: 99000000, size: 1000000 }, { offset: 262144, size: 98737856 }];
    assert.deepEqual(rangeOrder({ fileSize: 100000000, layout }, [[0, 300000], [99500000, 100000000]]),
      [[99000000, 99500000], [300000, 99000000]]);
    assert.deepEqual(rangeOrder({ fileSize: 5000, offset: 5000 }), []);
    assert.deepEqual(rangeOrder({ fileSize: 5000, layout: [{ offset: 0, size: 5000 }] }), [[0, 5000]]);
  });

  for (const size of [0, 1, 262143, 262144, 262145, 600000]) {
    test(`plain download of ${size} bytes`, async () => {
      const data = source(size);
      const phone = new ScriptedPhone(() => hostMessages(data, [[0, size]]));
      const dest = path.join(dir, 'out.bin');
      fs.writeFileSync(dest, Buffer.alloc(size + 10, 1));  // stale, longer: started anew
      const res = await download(phone, '/x/f.bin', dest);
      assert.equal(res.ok, true);
      assert.equal(res.received, size);
      assert.equal(await sha256File(dest), sha(data));
      assert.deepEqual(phone.sent, [{ type: 'file:download', path: '/x/f.bin' }]);
    });
  }

  test('moov-first layout with held ranges is placed by the order, and the request carries every option', async () => {
    const data = source(1000000);
    const layout = [{ offset: 0, size: 262144 }, { offset: 900000, size: 70000 }, { offset: 262144, size: 637856 }, { offset: 970000, size: 30000 }];
    const have = [[0, 1000], [500, 2000], [950000, 960000]];
    const order = subtractRanges(layout.map((p) => [p.offset, p.offset + p.size]), have);
    const phone = new ScriptedPhone(() => hostMessages(data, order, { meta: { layout, resume: true } }));
    const dest = path.join(dir, 'clip.mp4');
    const held = Buffer.alloc(data.length);
    for (const [s, e] of have) data.copy(held, s, s, e);
    fs.writeFileSync(dest, held);
    const res = await download(phone, 'clip.mp4', dest, { share: 'TOK', have, play: true, moovFirst: true, seek: false, fileName: 'clip.mp4' });
    assert.equal(res.ok, true);
    assert.deepEqual(res.chunks.slice(0, 3), [[2000, 260144], [900000, 50000], [960000, 10000]]);
    assert.equal(await sha256File(dest), sha(data));
    assert.deepEqual(phone.sent[0], { type: 'file:download', path: 'clip.mp4', share: 'TOK', fileName: 'clip.mp4', have, play: true, moovFirst: true, seek: false });
  });

  test('seeking: chunks go where "download:offset" says, and onChunk can ask for a seek', async () => {
    const data = source(3 * CHUNK + 5);
    const order = [[0, CHUNK], [2 * CHUNK, 3 * CHUNK + 5], [CHUNK, 2 * CHUNK]];
    const phone = new ScriptedPhone((req) => (req.type === 'file:download' ? hostMessages(data, order, { seek: true, chunk: 100000 }) : []));
    const dest = path.join(dir, 'v.mp4');
    const res = await download(phone, 'v.mp4', dest, {
      play: true, moovFirst: true, seek: true,
      onChunk: ({ position }) => { if (position === 0) phone.send({ type: 'download:seek', offset: 2 * CHUNK }); },
    });
    assert.equal(res.ok, true);
    assert.deepEqual(res.announced, [0, 2 * CHUNK, CHUNK]);
    assert.equal(await sha256File(dest), sha(data));
    assert.deepEqual(phone.sent[1], { type: 'download:seek', offset: 2 * CHUNK });
  });

  test('resolves to the refusal, keeps a partial file for resume, and rejects what has no place', async () => {
    const refused = new ScriptedPhone(() => [{ type: 'file-ack', fileName: null, success: false, reason: 'no-perm' }]);
    const res = await download(refused, 'a.bin', path.join(dir, 'a.bin'), { share: 'UP' });
    assert.equal(res.ok, false);
    assert.equal(res.ack.reason, 'no-perm');

    const data = source(600000);
    const failing = new ScriptedPhone(() => [...hostMessages(data, [[0, 600000]]).slice(0, 2), { type: 'file-ack', fileName: 'f.bin', success: false }]);
    const dest = path.join(dir, 'part.bin');
    const partial = await download(failing, 'f.bin', dest);
    assert.equal(partial.ok, false);
    assert.equal(partial.received, CHUNK);
    // Resume from what arrived: the rest only.
    const resumed = new ScriptedPhone(() => hostMessages(data, [[CHUNK, 600000]], { meta: { resume: true } }));
    const done = await download(resumed, 'f.bin', dest, { have: [[0, CHUNK]] });
    assert.equal(done.received, 600000 - CHUNK);
    assert.equal(await sha256File(dest), sha(data));

    const crossing = new ScriptedPhone(() => hostMessages(data.subarray(0, 100), [[0, 100]], { chunk: 100 }).map((m) => (m.binary ? { binary: data.subarray(0, 101) } : m)));
    await assert.rejects(download(crossing, 'f.bin', path.join(dir, 'c.bin')), { code: 'CHUNK_CROSSES_RANGE' });
    const silent = new ScriptedPhone(() => []);
    await assert.rejects(download(silent, 'f.bin', path.join(dir, 's.bin'), { timeoutMs: 50 }), { code: 'TIMEOUT' });
  });

  test('Reassembler ignores what is not its download, and every Phone has download()', () => {
    const r = new Reassembler();
    assert.equal(r.accept({ binary: Buffer.alloc(3) }), null);  // before the meta: someone else's bytes
    assert.equal(r.accept({ type: 'file-list-result' }), null);
    assert.equal(r.accept({ type: 'file-meta', fileName: 'e', fileSize: 0, totalChunks: 0 }), 'meta');
    assert.throws(() => r.accept({ binary: Buffer.alloc(1) }), { code: 'UNPLACED_CHUNK' });
    assert.equal(typeof Phone.prototype.download, 'function');
  });
});
