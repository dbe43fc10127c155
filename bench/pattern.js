'use strict';
// The content of the raw data-channel benchmark's messages, shared by every sender and receiver of it (the C++
// side is bench::pattern and bench::PatternCheck in bench_support.h and must stay the same): message k of a transfer carries k as
// an unsigned 64-bit little-endian number in its first 8 bytes, and byte j (j ≥ 8) of every message is j & 0xff.
// The stamp makes a lost, repeated or reordered message visible; comparing every byte (a memcmp, cheap enough
// not to weigh on the figures) makes a corrupted one visible.

const MAX_MESSAGE = 262144;

// A message-sized buffer holding the pattern; `stamp` writes a message's number into it before each send (both
// WebRTC stacks copy the bytes within `send`, so one buffer serves every message).
function makeMessage(size = MAX_MESSAGE) {
  const buf = Buffer.alloc(size);
  for (let j = 0; j < size; j++) buf[j] = j & 0xff;
  return buf;
}

function stamp(buf, index) {
  const head = Buffer.alloc(8);
  head.writeUInt32LE(index % 2 ** 32, 0);
  head.writeUInt32LE(Math.floor(index / 2 ** 32), 4);
  // A last message shorter than 8 bytes carries the stamp's first bytes only.
  head.copy(buf, 0, 0, Math.min(8, buf.length));
}

// Checks every received message against the pattern, in order. `ok` holds while nothing differed; `firstBad`
// names the first message that did.
class PatternCheck {
  constructor() {
    this.bytes = 0;
    this.messages = 0;
    this.bad = 0;
    this.firstBad = null;
    this._want = makeMessage(MAX_MESSAGE);
  }

  add(buf) {
    const n = buf.length;
    let good = n > 0 && n <= MAX_MESSAGE;
    if (good) {
      stamp(this._want, this.messages);
      good = buf.equals(this._want.subarray(0, n));
    }
    if (!good) {
      this.bad += 1;
      if (this.firstBad === null) {
        let at = 0;
        while (at < n && at < this._want.length && buf[at] === this._want[at]) at++;
        this.firstBad = {
          message: this.messages, offset: this.bytes, length: n,
          stamp: n >= 8 ? Number(buf.readBigUInt64LE(0)) : null, firstDifferentByte: at,
        };
      }
    }
    this.bytes += n;
    this.messages += 1;
  }

  get ok() { return this.bad === 0; }

  report() {
    return { bytes: this.bytes, messages: this.messages, badMessages: this.bad, firstBad: this.firstBad };
  }
}

module.exports = { MAX_MESSAGE, makeMessage, stamp, PatternCheck };
