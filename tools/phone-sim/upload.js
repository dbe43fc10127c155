'use strict';
// Uploading a file to the host as the phone app does: announce it with "file:upload", answer a name conflict,
// stream the bytes from the offset the host accepts (resuming from its partial file) as binary messages, close
// with "file-complete" and resolve to the host's final "file-ack".

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const DEFAULT_CHUNK = 64 * 1024;
const DEFAULT_TIMEOUT_MS = 30000;

function uploadError(code, message) {
  const e = new Error(message);
  e.code = code;
  return e;
}

// Resolves to the next message `accepts` takes, or rejects after `timeoutMs` / when the phone closes.
function nextMessage(phone, accepts, timeoutMs) {
  return new Promise((resolve, reject) => {
    const done = (fn, value) => {
      clearTimeout(timer);
      phone.off('message', onMessage);
      phone.off('close', onClose);
      fn(value);
    };
    const onMessage = (m) => { if (accepts(m)) done(resolve, m); };
    const onClose = (info) => done(reject, uploadError('CLOSED', `phone closed during upload (${info && info.reason})`));
    const timer = setTimeout(() => done(reject, uploadError('TIMEOUT', `no answer to the upload within ${timeoutMs} ms`)), timeoutMs);
    phone.on('message', onMessage);
    phone.on('close', onClose);
  });
}

// opts: fileName (default: the source's base name), subPath, share, backup, requestId (default: random),
// wantProgress, offset (the resume position proposed; the host decides), onConflict ("skip" | "rename" |
// "overwrite" or a function of the "file:conflict" message giving one; default "skip"), chunkSize,
// onProgress(msg) for each "file:progress", onAccept(msg), stopAfter (send at most this many bytes, then stop
// without "file-complete": resolves to {type: "stopped", sent, offset}, a phone interrupted mid-way),
// maxBuffered (channel queue bound), timeoutMs (per answer).
// Resolves to the final "file-ack" (with `progress`: the "file:progress" reports seen, and `accept`).
async function upload(phone, srcFile, opts = {}) {
  const size = (await fs.promises.stat(srcFile)).size;
  const fileName = opts.fileName !== undefined ? opts.fileName : path.basename(srcFile);
  const requestId = opts.requestId !== undefined ? opts.requestId : `up-${crypto.randomBytes(6).toString('hex')}`;
  const chunkSize = opts.chunkSize || DEFAULT_CHUNK;
  const timeoutMs = opts.timeoutMs || DEFAULT_TIMEOUT_MS;
  const maxBuffered = opts.maxBuffered || 4 * chunkSize;
  const ours = (m) => m.fileName === fileName && (m.requestId === undefined || m.requestId === null || m.requestId === requestId);

  const progress = [];
  const onMessage = (m) => {
    if (m.type === 'file:progress' && ours(m)) {
      progress.push(m);
      if (opts.onProgress) opts.onProgress(m);
    }
  };
  phone.on('message', onMessage);
  try {
    const request = { type: 'file:upload', fileName, fileSize: size, requestId };
    if (opts.offset) request.offset = opts.offset;
    if (opts.subPath !== undefined) request.subPath = opts.subPath;
    if (opts.share !== undefined) request.share = opts.share;
    if (opts.backup) request.backup = true;
    if (opts.wantProgress) request.wantProgress = true;

    const answerTypes = new Set(['file:accept', 'file:conflict', 'file-ack']);
    let answer = nextMessage(phone, (m) => answerTypes.has(m.type) && ours(m), timeoutMs);
    phone.send(request);
    let reply = await answer;

    if (reply.type === 'file:conflict') {
      const choice = typeof opts.onConflict === 'function' ? await opts.onConflict(reply) : (opts.onConflict || 'skip');
      if (choice === 'skip') {
        const ack = nextMessage(phone, (m) => m.type === 'file-ack' && ours(m), timeoutMs);
        phone.send({ type: 'file:conflict-resolve', fileName, requestId, action: 'skip' });
        phone.send({ type: 'file-complete', fileName, requestId });
        return Object.assign(await ack, { progress });
      }
      answer = nextMessage(phone, (m) => (m.type === 'file:accept' || m.type === 'file-ack') && ours(m), timeoutMs);
      phone.send({ type: 'file:conflict-resolve', fileName, requestId, action: choice });
      reply = await answer;
    }
    if (reply.type === 'file-ack') return Object.assign(reply, { progress });

    const accept = reply;
    if (opts.onAccept) opts.onAccept(accept);
    const offset = Number.isInteger(accept.offset) && accept.offset > 0 ? accept.offset : 0;
    const sent = await sendBytes(phone, srcFile, { from: offset, to: size, chunkSize, maxBuffered, stopAfter: opts.stopAfter });
    if (opts.stopAfter !== undefined && sent >= opts.stopAfter && offset + sent < size) {
      return { type: 'stopped', sent, offset, accept, progress };
    }
    const ack = nextMessage(phone, (m) => m.type === 'file-ack' && ours(m), timeoutMs);
    phone.send({ type: 'file-complete', fileName, requestId });
    return Object.assign(await ack, { accept, progress });
  } finally {
    phone.off('message', onMessage);
  }
}

// Streams [from, to) of the file in chunks, keeping the channel's queue under `maxBuffered`. Returns the bytes sent.
async function sendBytes(phone, srcFile, { from, to, chunkSize, maxBuffered, stopAfter }) {
  const limit = stopAfter === undefined ? Infinity : stopAfter;
  const fh = await fs.promises.open(srcFile, 'r');
  let sent = 0;
  try {
    for (let pos = from; pos < to && sent < limit;) {
      const n = Math.min(chunkSize, to - pos, limit - sent);
      const buf = Buffer.allocUnsafeSlow(n);
      const { bytesRead } = await fh.read(buf, 0, n, pos);
      if (bytesRead <= 0) break;
      await phone.drain(maxBuffered);
      phone.sendBinary(bytesRead === n ? buf : buf.subarray(0, bytesRead));
      pos += bytesRead;
      sent += bytesRead;
    }
  } finally {
    await fh.close();
  }
  return sent;
}

module.exports = { upload, sendBytes };
