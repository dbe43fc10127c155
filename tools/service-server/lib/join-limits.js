'use strict';
// Limits on joins, so that codes cannot be found by trying: a source address gets `failedPerAddress` joins that
// name an unknown pairing code per window, and a host (by its pairing code) gets `codeJoinsPerPair` joins that
// carry an activation code per window, whoever sends them. Past a limit, joins from that address or for that host
// are refused with RATE_LIMITED until the window ends. A limit of 0 is no limit. An IPv6 source is its /64.
//
// With the defaults (20 and 30 per 10 minutes) one address tries at most 120 pairing codes an hour, and a host's
// 8-character activation codes (32 symbols: about 10^12 of them) meet at most 180 guesses an hour from the whole
// internet.
//
// Several processes sharing a Redis also count every failed attempt there (`shared`): a process that learns the
// shared count has reached the limit blocks the key itself. Only failures cost a round trip; a process that has not
// yet seen a failure from a blocked source lets one more through, so N processes together allow at most
// limit + N - 1 failures per window, not N times the limit.

const net = require('net');

const WINDOW_MS = 10 * 60 * 1000;
// Keys kept at most: a flood of addresses or codes cannot grow the tables without bound.
const MAX_KEYS = 100000;

class WindowCounter {
  constructor(limit, now) {
    this.limit = limit;
    this.now = now;
    this.counts = new Map(); // key -> { count, since }
  }

  _entry(key) {
    const t = this.now();
    let e = this.counts.get(key);
    if (e && t - e.since >= WINDOW_MS) { this.counts.delete(key); e = undefined; }
    return e;
  }

  // Whether `key` is past its limit now.
  blocked(key) {
    if (!this.limit) return false;
    const e = this._entry(key);
    return !!e && e.count >= this.limit;
  }

  // Counts one more for `key`.
  add(key) {
    if (!this.limit) return;
    const e = this._entry(key);
    if (e) { e.count += 1; return; }
    if (this.counts.size >= MAX_KEYS) this._prune();
    this.counts.set(key, { count: 1, since: this.now() });
  }

  // What the other processes counted too: at least `count` for `key` in this window.
  atLeast(key, count) {
    if (!this.limit) return;
    const e = this._entry(key);
    if (e) e.count = Math.max(e.count, count);
  }

  // Drops windows that ended; when none has, the oldest half (a flood of new keys; their limits start over).
  _prune() {
    const t = this.now();
    for (const [k, e] of this.counts) if (t - e.since >= WINDOW_MS) this.counts.delete(k);
    if (this.counts.size < MAX_KEYS) return;
    let drop = this.counts.size >> 1;
    for (const k of this.counts.keys()) {
      if (drop-- <= 0) break;
      this.counts.delete(k);
    }
  }
}

// What one source is, for counting: an IPv4 address, or an IPv6 /64. A single customer line or server usually gets a
// whole /64, so counting IPv6 addresses one by one would give one attacker 2^64 fresh allowances.
function sourceKey(address) {
  if (net.isIP(address) !== 6) return address;
  if (/^::ffff:\d+\.\d+\.\d+\.\d+$/i.test(address)) return address.slice(7);
  let [head, tail] = address.toLowerCase().split('::');
  head = head ? head.split(':') : [];
  tail = tail === undefined ? [] : (tail ? tail.split(':') : []);
  // An embedded IPv4 tail (::ffff:1.2.3.4 style) takes two groups; only the first four groups matter here anyway.
  const width = (g) => (g.includes('.') ? 2 : 1);
  const used = [...head, ...tail].reduce((n, g) => n + width(g), 0);
  const groups = address.includes('::') ? [...head, ...Array(8 - used).fill('0'), ...tail] : head;
  return `${groups.slice(0, 4).map((g) => g.replace(/^0+(?=.)/, '')).join(':')}::/64`;
}

class JoinLimits {
  // `shared(name) -> Promise<count>`: counts one more under `name` for all processes, in a window of WINDOW_MS.
  constructor({ failedPerAddress = 20, codeJoinsPerPair = 30, now = Date.now, shared = null } = {}) {
    this.failed = new WindowCounter(failedPerAddress, now);
    this.codeJoins = new WindowCounter(codeJoinsPerPair, now);
    this.shared = shared;
  }

  // Whether a join from `address` for `pairCode` (with or without an activation code) may be looked at at all.
  allows(address, pairCode, withCode) {
    if (this.failed.blocked(sourceKey(address))) return false;
    return !(withCode && this.codeJoins.blocked(pairCode));
  }

  unknownPairCode(address) { return this._count(this.failed, `failed:${sourceKey(address)}`, sourceKey(address)); }
  codeJoin(pairCode) { return this._count(this.codeJoins, `code:${pairCode}`, pairCode); }

  // Counted here at once; with `shared`, also for everyone, and the shared count taken over when it is higher.
  _count(counter, name, key) {
    counter.add(key);
    if (!this.shared || !counter.limit) return undefined;
    return this.shared(name).then((n) => counter.atLeast(key, n));
  }
}

module.exports = { JoinLimits, WINDOW_MS, sourceKey };
