'use strict';
// Downloads a host file the way the phone app does: sends "file:download", then places the binary messages that
// follow by the host's range order (the announced layout or offset, minus the ranges the phone already holds) or,
// with seeking on, at the positions announced by "download:offset". The bytes carry no header, so the order is
// all there is: a chunk that does not fit that order is an error, never silently placed.

const fs = require('node:fs');
const crypto = require('node:crypto');

const DEFAULT_IDLE_TIMEOUT_MS = 30000;

function downloadError(code, message, extra = {}) {
  return Object.assign(new Error(message), { code }, extra);
}

// [start, end) ranges without the bytes of `minus`, order kept (the host's algebra).
function subtractRanges(ranges, minus) {
  let out = ranges.map(([s, e]) => [s, e]);
  for (const [ms, me] of minus) {
    if (!out.length) break;
    const next = [];
    for (const [rs, re] of out) {
      if (rs >= me || ms >= re) { next.push([rs, re]); continue; }
      if (rs < ms) next.push([rs, ms]);
      if (me < re) next.push([me, re]);
    }
    out = next;
  }
  return out;
}

// The held ranges as the host reads them: pairs of numbers truncated and clamped to the file, empty ones dropped.
function normalizeHave(have, fileSize) {
  if (!Array.isArray(have)) return [];
  const clamp = (v) => {
    const n = typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : 0;
    return Math.min(Math.max(n, 0), fileSize);
  };
  return have.filter((h) => Array.isArray(h) && h.length >= 2)
    .map((h) => [clamp(h[0]), clamp(h[1])])
    .filter(([s, e]) => s < e);
}

// The ranges the host sends, in order, when it does not seek.
function rangeOrder(meta, have = []) {
  const size = meta.fileSize;
  const layout = Array.isArray(meta.layout) && meta.layout.length >= 2 ? meta.layout : null;
  const queue = layout ? layout.map((p) => [p.offset, p.offset + p.size]) : [[meta.offset || 0, size]];
  return subtractRanges(queue, normalizeHave(have, size)).filter(([s, e]) => s < e);
}

// Follows the messages of one download and says where each chunk goes. `write(position, buffer)` stores bytes.
class Reassembler {
  constructor({ write, have = [] } = {}) {
    this.write = write || (() => {});
    this.have = have;
    this.meta = null;
    this.complete = null;
    this.ack = null;
    this.queue = [];
    this.pos = -1;
    this.received = 0;
    this.chunks = [];     // [position, length] of each chunk, in arrival order
    this.announced = [];  // positions of "download:offset"
  }

  get done() { return !!(this.complete || this.ack); }

  // One message from the host; returns what it was ("meta", "chunk", "offset", "complete", "ack") or null when it
  // belongs to something else. Throws on a chunk the order has no place for.
  accept(msg) {
    if (msg.binary) {
      if (!this.meta || this.done) return null;
      return this._chunk(msg.binary);
    }
    switch (msg.type) {
      case 'file-meta':
        if (this.meta) return null;
        this.meta = msg;
        this.queue = msg.seek ? [] : rangeOrder(msg, this.have);
        this.pos = this.queue.length ? this.queue[0][0] : -1;
        return 'meta';
      case 'download:offset':
        if (!this.meta || this.done) return null;
        this.pos = msg.offset;
        this.announced.push(msg.offset);
        return 'offset';
      case 'file-complete':
        if (!this.meta || this.done) return null;
        this.complete = msg;
        return 'complete';
      case 'file-ack':
        if (this.done) return null;
        this.ack = msg;
        return 'ack';
      default:
        return null;
    }
  }

  _chunk(buf) {
    if (this.pos < 0) throw downloadError('UNPLACED_CHUNK', `a chunk of ${buf.length} bytes arrived with no range left to place it in`);
    const at = this.pos;
    if (!this.meta.seek) {
      const [, end] = this.queue[0];
      if (at + buf.length > end) throw downloadError('CHUNK_CROSSES_RANGE', `chunk [${at}, ${at + buf.length}) crosses the range end ${end}`);
    } else if (at + buf.length > this.meta.fileSize) {
      throw downloadError('CHUNK_PAST_END', `chunk [${at}, ${at + buf.length}) runs past the file size ${this.meta.fileSize}`);
    }
    this.write(at, buf);
    this.chunks.push([at, buf.length]);
    this.received += buf.length;
    this.pos = at + buf.length;
    if (!this.meta.seek && this.pos === this.queue[0][1]) {
      this.queue.shift();
      this.pos = this.queue.length ? this.queue[0][0] : -1;
    }
    return 'chunk';
  }
}

// download(phone, path, destFile, options) → {ok, meta, complete, ack, received, chunks, announced}
//   Resolves at the final "file-complete" (ok true) or "file-ack" (ok false); rejects when the phone closes, nothing
//   arrives for `timeoutMs`, or a chunk has no place. Options: share, offset, have (pairs the phone holds; their
//   bytes are expected to be in destFile already), play, moovFirst, seek, fileName, timeoutMs (idle, default 30 s),
//   onChunk({position, length, received, meta}) after each chunk is written (a test can seek from there).
//   destFile is kept and written in place when the phone holds something (have or offset), otherwise started anew;
//   after "file-complete" it has exactly the announced size.
function download(phone, path, destFile, opts = {}) {
  const { share, offset, have, play, moovFirst, seek, fileName, onChunk } = opts;
  const timeoutMs = opts.timeoutMs === undefined ? DEFAULT_IDLE_TIMEOUT_MS : opts.timeoutMs;
  const keep = (Array.isArray(have) && have.length > 0) || (offset !== undefined && offset !== 0);
  const fd = fs.openSync(destFile, keep && fs.existsSync(destFile) ? 'r+' : 'w+');
  const r = new Reassembler({ have, write: (pos, buf) => fs.writeSync(fd, buf, 0, buf.length, pos) });

  return new Promise((resolve, reject) => {
    let timer = null;
    let finished = false;
    const finish = (err, value) => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      phone.off('message', onMessage);
      phone.off('close', onClose);
      try {
        if (!err && r.complete) fs.ftruncateSync(fd, r.meta.fileSize);
      } catch (e) {
        err = e;
      } finally {
        fs.closeSync(fd);
      }
      if (err) reject(err); else resolve(value);
    };
    const arm = () => {
      clearTimeout(timer);
      if (timeoutMs > 0) {
        timer = setTimeout(() => finish(downloadError('TIMEOUT', `download of ${path}: nothing for ${timeoutMs} ms (received ${r.received} bytes)`)), timeoutMs);
      }
    };
    const result = () => ({ ok: !!r.complete, meta: r.meta, complete: r.complete, ack: r.ack, received: r.received, chunks: r.chunks, announced: r.announced });
    const onMessage = (msg) => {
      let kind;
      try {
        kind = r.accept(msg);
      } catch (e) {
        finish(e);
        return;
      }
      if (!kind) return;
      arm();
      if (kind === 'chunk' && onChunk) {
        const [position, length] = r.chunks[r.chunks.length - 1];
        try { onChunk({ position, length, received: r.received, meta: r.meta }); } catch (e) { finish(e); return; }
      }
      if (kind === 'complete' || kind === 'ack') finish(null, result());
    };
    const onClose = (info) => finish(downloadError('CLOSED', `phone closed during the download of ${path} (${info && info.reason})`));

    phone.on('message', onMessage);
    phone.on('close', onClose);
    const request = { type: 'file:download', path };
    if (share !== undefined) request.share = share;
    if (fileName !== undefined) request.fileName = fileName;
    if (offset !== undefined) request.offset = offset;
    if (have !== undefined) request.have = have;
    if (play !== undefined) request.play = play;
    if (moovFirst !== undefined) request.moovFirst = moovFirst;
    if (seek !== undefined) request.seek = seek;
    try {
      phone.send(request);
    } catch (e) {
      finish(e);
      return;
    }
    arm();
  });
}

async function sha256File(file) {
  const hash = crypto.createHash('sha256');
  for await (const chunk of fs.createReadStream(file)) hash.update(chunk);
  return hash.digest('hex');
}

// Gives every Phone a download(path, destFile, options) method.
function install(Phone) {
  Phone.prototype.download = function phoneDownload(path, destFile, opts) { return download(this, path, destFile, opts); };
}

module.exports = { download, install, Reassembler, rangeOrder, subtractRanges, normalizeHave, sha256File };
