// What the transfer tests share on top of the scenario rig: phones that report what they consume (as real phones
// do, so the host's pacing sees the same feedback it gets in the field), source files of random bytes, digests,
// and the chunk sizes the host may use on a given phone's channel.
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { Rig, ask, ROOT } = require('../scenarios/helpers.js');

const { join } = require(path.join(ROOT, 'tools/phone-sim/phone.js'));
const { sha256File } = require(path.join(ROOT, 'tools/phone-sim/download.js'));

const MiB = 1024 * 1024;
const CHUNK = 262144;

let seq = 0;
async function joinPhone(rig, { deviceId, name, activationCode, shareToken, relayOnly = false, statsIntervalMs = 500 } = {}) {
  const n = ++seq;
  const phone = await join({ server: rig.url, pairCode: rig.pairCode, deviceId: deviceId || `xfer-${n}`,
    name: name || `xfer ${n}`, activationCode, shareToken, relayOnly, timeoutMs: 20000, statsIntervalMs });
  rig.phones.push(phone);
  return phone;
}

// Random content written in slices so a large file never sits in memory whole.
function randomFile(file, size) {
  const fd = fs.openSync(file, 'w');
  try {
    for (let done = 0; done < size;) {
      const n = Math.min(4 * MiB, size - done);
      fs.writeSync(fd, crypto.randomBytes(n));
      done += n;
    }
  } finally {
    fs.closeSync(fd);
  }
  return file;
}

const sha256 = (file) => sha256File(file);
const sha256Of = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

// The largest message the phone takes, from its own answer: libwebrtc refuses to send more, and 65,536 is what the
// host must assume when the phone states nothing. The host's chunks are at most 262,144 bytes either way.
function chunkLimit(phone) {
  const sdp = phone.pc && phone.pc.localDescription ? phone.pc.localDescription.sdp : '';
  const m = /^a=max-message-size:(\d+)/m.exec(sdp);
  if (!m) return 65536;
  const n = Number(m[1]);
  return n === 0 ? CHUNK : Math.min(n, CHUNK);
}

// Chunk lengths expected for the ranges sent in order: full chunks, then what is left of each range.
function expectedChunks(ranges, limit) {
  const out = [];
  for (const [s, e] of ranges) {
    for (let o = s; o < e; o += limit) out.push([o, Math.min(limit, e - o)]);
  }
  return out;
}

// Sorted, merged [start, end) ranges covered by [position, length] chunks.
function coveredRanges(chunks) {
  const sorted = chunks.map(([p, n]) => [p, p + n]).sort((a, b) => a[0] - b[0]);
  const out = [];
  for (const [s, e] of sorted) {
    if (out.length && s <= out[out.length - 1][1]) out[out.length - 1][1] = Math.max(out[out.length - 1][1], e);
    else out.push([s, e]);
  }
  return out;
}

module.exports = { Rig, ask, MiB, CHUNK, joinPhone, randomFile, sha256, sha256Of, chunkLimit, expectedChunks,
  coveredRanges };
