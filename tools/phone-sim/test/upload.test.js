'use strict';
// upload() against a scripted host inside the process: what it sends, in which order, from which offset.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { EventEmitter } = require('node:events');
const { upload } = require('../upload');

const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

// A phone whose channel leads to `host(msg, phone)`; the host answers through `phone.reply`.
class ScriptedPhone extends EventEmitter {
  constructor(host) {
    super();
    this.host = host;
    this.texts = [];
    this.binary = [];
    this.drains = 0;
  }
  send(obj) {
    this.texts.push(obj);
    setImmediate(() => this.host(obj, this));
  }
  sendBinary(buf) { this.binary.push(Buffer.from(buf)); }
  async drain() { this.drains += 1; }
  reply(msg) { setImmediate(() => this.emit('message', msg)); }
}

// A host that keeps `part` bytes already and assembles what arrives after them.
function receivingHost({ part = Buffer.alloc(0), conflict = false, refuse } = {}) {
  const state = { part, announced: null };
  return Object.assign((msg, phone) => {
    const ids = { fileName: msg.fileName, requestId: msg.requestId };
    if (msg.type === 'file:upload') {
      state.announced = msg;
      if (refuse) return phone.reply({ type: 'file-ack', ...ids, success: false, reason: refuse });
      if (conflict) return phone.reply({ type: 'file:conflict', ...ids });
      const accept = { type: 'file:accept', ...ids };
      if (state.part.length) accept.offset = state.part.length;
      phone.reply(accept);
    } else if (msg.type === 'file:conflict-resolve') {
      state.action = msg.action;
      if (msg.action === 'rename') phone.reply({ type: 'file:accept', ...ids, saveAs: 'a (1).bin' });
    } else if (msg.type === 'file-complete') {
      if (state.action === 'skip') return phone.reply({ type: 'file-ack', ...ids, success: false, reason: 'skipped' });
      const got = Buffer.concat([state.part, ...phone.binary]);
      state.received = got;
      phone.reply({ type: 'file:progress', ...ids, received: got.length, expected: state.announced.fileSize });
      phone.reply({ type: 'file-ack', ...ids, success: got.length === state.announced.fileSize });
    }
  }, { state });
}

function sourceFile(size) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'upload-test-'));
  const file = path.join(dir, 'a.bin');
  fs.writeFileSync(file, crypto.randomBytes(size));
  return file;
}

test('announces the file, streams it in chunks from 0 and resolves to the final ack', async () => {
  const src = sourceFile(262145);
  const host = receivingHost();
  const phone = new ScriptedPhone(host);
  const ack = await upload(phone, src, { subPath: 'D:/in', requestId: 'r1', wantProgress: true, chunkSize: 65536 });
  assert.deepEqual(phone.texts[0], { type: 'file:upload', fileName: 'a.bin', fileSize: 262145, requestId: 'r1', subPath: 'D:/in', wantProgress: true });
  assert.deepEqual(phone.binary.map((b) => b.length), [65536, 65536, 65536, 65536, 1]);
  assert.equal(phone.drains, 5);
  assert.deepEqual(phone.texts.at(-1), { type: 'file-complete', fileName: 'a.bin', requestId: 'r1' });
  assert.equal(sha(host.state.received), sha(fs.readFileSync(src)));
  assert.equal(ack.type, 'file-ack');
  assert.equal(ack.success, true);
  assert.deepEqual(ack.progress.map((p) => p.received), [262145]);
});

test('resumes from the offset the host accepts', async () => {
  const src = sourceFile(1000);
  const bytes = fs.readFileSync(src);
  const host = receivingHost({ part: bytes.subarray(0, 500) });
  const phone = new ScriptedPhone(host);
  const ack = await upload(phone, src, { fileName: 'a.bin', requestId: 'r2', offset: 300, chunkSize: 256 });
  assert.equal(phone.texts[0].offset, 300);
  assert.equal(ack.accept.offset, 500);
  assert.equal(Buffer.concat(phone.binary).length, 500);
  assert.equal(sha(host.state.received), sha(bytes));
  assert.equal(ack.success, true);
});

test('answers a conflict as told', async () => {
  const src = sourceFile(10);
  for (const [onConflict, reason, binary] of [[undefined, 'skipped', 0], ['skip', 'skipped', 0], [() => 'rename', undefined, 10]]) {
    const host = receivingHost({ conflict: true });
    const phone = new ScriptedPhone(host);
    const ack = await upload(phone, src, { requestId: 'r3', onConflict });
    const resolve = phone.texts.find((m) => m.type === 'file:conflict-resolve');
    assert.deepEqual(resolve, { type: 'file:conflict-resolve', fileName: 'a.bin', requestId: 'r3', action: reason ? 'skip' : 'rename' });
    assert.equal(ack.reason, reason);
    assert.equal(Buffer.concat(phone.binary).length, binary);
    if (!reason) assert.equal(ack.accept.saveAs, 'a (1).bin');
  }
});

test('a refusal ends the upload at once; stopAfter leaves it unfinished', async () => {
  const src = sourceFile(1000);
  const refused = new ScriptedPhone(receivingHost({ refuse: 'no-perm' }));
  const ack = await upload(refused, src, { requestId: 'r4' });
  assert.equal(ack.reason, 'no-perm');
  assert.equal(refused.texts.length, 1);
  assert.equal(refused.binary.length, 0);

  const partial = new ScriptedPhone(receivingHost());
  const stopped = await upload(partial, src, { requestId: 'r5', stopAfter: 600, chunkSize: 256 });
  assert.equal(stopped.type, 'stopped');
  assert.equal(stopped.sent, 600);
  assert.deepEqual(partial.binary.map((b) => b.length), [256, 256, 88]);
  assert.equal(partial.texts.some((m) => m.type === 'file-complete'), false);
});

test('an unanswered upload times out', async () => {
  const src = sourceFile(1);
  const phone = new ScriptedPhone(() => {});
  await assert.rejects(upload(phone, src, { timeoutMs: 50 }), { code: 'TIMEOUT' });
});
