'use strict';
// The store for several server processes sharing one state: the same interface as the JSON file's (store.js),
// kept in Redis. Every change is one atomic step on the Redis side (a script or a transaction), so two processes
// acting on the same host at once never undo each other's work, and a code is used once across all of them.
//
// Keys (under the prefix):
//   host:{deviceId}   hash, one JSON value per field of the record
//   used:{deviceId}   hash code -> when it was used; forgotten when the host's codes are set again
//   pair:{code}       the deviceId the pairing code names
//   hosts             set of every deviceId
//   online            hash deviceId -> "{process}/{connection}" serving it
//   process:{id}      present while that process lives (renewed every third of ALIVE_MS): a host whose process
//                     vanished without a word (killed, its machine gone) counts as offline, not online for ever
//   logs              list of upload metadata (JSON), oldest first; log:{logId} the text
//   attempts:{name}   failed joins counted for all processes (join-limits.js), expiring with their window
//
// Commands wait while Redis is away (a restart) and go out once it is back, so whatever the service acknowledged
// was written; how much survives a restart of Redis itself is Redis's persistence setting (see README.md).

const crypto = require('crypto');
const Redis = require('ioredis');
const { randomCode } = require('./util');
const { newRecord, newLogId, validLogId, HOST_FIELDS, PAIR_CODE_LENGTH, MAX_LOGS_KEPT } = require('./store');

const PREFIX = 'corvina:';
const ALIVE_MS = 30000;

// KEYS: host, pair, hosts. ARGV: deviceId, pairCode, then field/JSON pairs. 1 created, 0 exists, -1 code taken.
const CREATE_HOST = `
if redis.call('exists', KEYS[1]) == 1 then return 0 end
if redis.call('setnx', KEYS[2], ARGV[1]) == 0 then return -1 end
for i = 3, #ARGV, 2 do redis.call('hset', KEYS[1], ARGV[i], ARGV[i + 1]) end
redis.call('sadd', KEYS[3], ARGV[1])
return 1`;

// KEYS: host, new pair. ARGV: deviceId, new code (JSON), prefix. 1 done, 0 code taken, -1 no such host.
const CHANGE_PAIR_CODE = `
if redis.call('exists', KEYS[1]) == 0 then return -1 end
if redis.call('setnx', KEYS[2], ARGV[1]) == 0 then return 0 end
local old = redis.call('hget', KEYS[1], 'pairCode')
if old then redis.call('del', ARGV[3] .. 'pair:' .. cjson.decode(old)) end
redis.call('hset', KEYS[1], 'pairCode', ARGV[2])
return 1`;

// KEYS: host, used. ARGV: code, now, max age in ms. The entry (JSON) when it was usable, now marked; else nil.
const USE_CODE = `
local raw = redis.call('hget', KEYS[1], 'codes')
if not raw then return nil end
local now = tonumber(ARGV[2])
for _, e in ipairs(cjson.decode(raw)) do
  if type(e) == 'table' and e.code == ARGV[1] and (type(e.createdAt) ~= 'number' or now - e.createdAt <= tonumber(ARGV[3])) then
    if redis.call('hsetnx', KEYS[2], ARGV[1], ARGV[2]) == 1 then return cjson.encode(e) end
    return nil
  end
end
return nil`;

// KEYS: pair. ARGV: prefix. The host's fields and its used codes (flat lists), in one round trip; nil for no host.
const HOST_BY_PAIR = `
local id = redis.call('get', KEYS[1])
if not id then return nil end
return { redis.call('hgetall', ARGV[1] .. 'host:' .. id), redis.call('hgetall', ARGV[1] .. 'used:' .. id) }`;

// KEYS: counter. ARGV: window in ms. The count in the current window, this one included.
const COUNT = `
local n = redis.call('incr', KEYS[1])
if n == 1 then redis.call('pexpire', KEYS[1], ARGV[1]) end
return n`;

// KEYS: online. ARGV: deviceId, owner. The previous owner.
const SET_ONLINE = `
local prev = redis.call('hget', KEYS[1], ARGV[1])
redis.call('hset', KEYS[1], ARGV[1], ARGV[2])
return prev`;

// KEYS: online. ARGV: prefix, deviceId or "" for all. The deviceIds served by a living process; entries of
// vanished processes are removed on the way.
const ONLINE = `
local ids = {}
if ARGV[2] ~= '' then
  local o = redis.call('hget', KEYS[1], ARGV[2])
  if o then ids = { ARGV[2], o } end
else
  ids = redis.call('hgetall', KEYS[1])
end
local out = {}
for i = 1, #ids, 2 do
  local proc = string.match(ids[i + 1], '^([^/]*)/')
  if proc and redis.call('exists', ARGV[1] .. 'process:' .. proc) == 1 then
    out[#out + 1] = ids[i]
  else
    redis.call('hdel', KEYS[1], ids[i])
  end
end
return out`;

// KEYS: online. ARGV: deviceId, owner. 1 when that owner still served the host (and no longer does).
const SET_OFFLINE = `
if redis.call('hget', KEYS[1], ARGV[1]) == ARGV[2] then redis.call('hdel', KEYS[1], ARGV[1]) return 1 end
return 0`;

class RedisStore {
  constructor(url, log, { prefix = PREFIX, aliveMs = ALIVE_MS } = {}) {
    this.url = url;
    this.log = log;
    this.prefix = prefix;
    this.aliveMs = aliveMs;
    this.processId = crypto.randomBytes(6).toString('hex');
    this.redis = null;
    this.beat = null;
  }

  // This process is alive: renewed well before it lapses, and at once whenever Redis is back (a long outage may
  // have let it lapse while the hosts stayed connected here).
  _alive() {
    return this.redis.set(this.k('process', this.processId), String(Date.now()), 'PX', this.aliveMs).catch(() => {});
  }

  _owner(owner) {
    return `${this.processId}/${owner}`;
  }

  async open() {
    // No retry limit per command: a command waits for Redis to come back rather than failing an acknowledged step.
    this.redis = new Redis(this.url, { maxRetriesPerRequest: null, lazyConnect: true });
    let down = false;
    this.redis.on('error', (err) => { if (!down) { down = true; this.log(`redis: ${err.message}`); } });
    this.redis.on('ready', () => {
      if (down) { down = false; this.log('redis: connected again'); }
      this._alive();
    });
    try {
      await this.redis.connect();
    } catch (err) {
      this.redis.disconnect();
      throw new Error(`cannot reach Redis at ${redacted(this.url)} (${err.message.replace(/\.$/, '')})`);
    }
    await this._alive();
    this.beat = setInterval(() => this._alive(), Math.max(50, Math.floor(this.aliveMs / 3)));
    this.beat.unref();
    for (const [name, lua, keys] of [['createHost', CREATE_HOST, 3], ['changePair', CHANGE_PAIR_CODE, 2],
      ['useCode', USE_CODE, 2], ['setOnline', SET_ONLINE, 1], ['setOffline', SET_OFFLINE, 1], ['online', ONLINE, 1],
      ['hostByPair', HOST_BY_PAIR, 1], ['count', COUNT, 1]]) {
      this.redis.defineCommand(`corvina_${name}`, { numberOfKeys: keys, lua });
    }
  }

  // A clean end takes this process's hosts offline at once (they have left already, or are about to).
  async close() {
    clearInterval(this.beat);
    if (!this.redis) return;
    await this.redis.del(this.k('process', this.processId)).catch(() => {});
    await this.redis.quit().catch(() => this.redis.disconnect());
  }

  // As a process that dies would: it stops renewing and says nothing (tests).
  vanish() {
    clearInterval(this.beat);
    if (this.redis) this.redis.disconnect();
  }

  // A second connection for Socket.IO's adapter (subscriptions need their own).
  duplicate() {
    return this.redis.duplicate();
  }

  k(...parts) {
    return this.prefix + parts.join(':');
  }

  // Every join looks a host up: one round trip each.
  async host(deviceId) {
    const [[e1, fields], [e2, used]] = await this.redis.pipeline().hgetall(this.k('host', deviceId)).hgetall(this.k('used', deviceId)).exec();
    if (e1 || e2) throw e1 || e2;
    return decodeHost(fields, used);
  }

  async hostByPairCode(code) {
    const r = await this.redis.corvina_hostByPair(this.k('pair', code), this.prefix);
    return r === null ? undefined : decodeHost(pairsToObject(r[0]), pairsToObject(r[1]));
  }

  async hosts() {
    const ids = await this.redis.smembers(this.k('hosts'));
    const multi = this.redis.multi();
    for (const id of ids) multi.hgetall(this.k('host', id)).hgetall(this.k('used', id));
    const replies = ids.length ? await multi.exec() : [];
    const out = [];
    for (let i = 0; i < ids.length; i++) {
      const rec = decodeHost(replies[2 * i][1], replies[2 * i + 1][1]);
      if (rec) out.push(rec);
    }
    return out;
  }

  async createHost(deviceId, hostToken) {
    const rec = newRecord(deviceId, hostToken);
    for (let tries = 0; tries < 100; tries++) {
      rec.pairCode = randomCode(PAIR_CODE_LENGTH);
      const fields = [];
      for (const [k, v] of Object.entries(rec)) fields.push(k, JSON.stringify(v));
      const r = await this.redis.corvina_createHost(this.k('host', deviceId), this.k('pair', rec.pairCode), this.k('hosts'),
        deviceId, rec.pairCode, ...fields);
      if (r === 1) return rec;
      if (r === 0) return this.host(deviceId);
    }
    throw new Error('no free pairing code found');
  }

  async updateHost(deviceId, fields) {
    const multi = this.redis.multi();
    const key = this.k('host', deviceId);
    // Only a host that exists: a record half made of one field would be a host without identity.
    if (!(await this.redis.exists(key))) return;
    const pairs = [];
    for (const f of HOST_FIELDS) if (fields[f] !== undefined) pairs.push(f, JSON.stringify(fields[f]));
    if (pairs.length) multi.hset(key, ...pairs);
    if (fields.codes !== undefined) multi.del(this.k('used', deviceId));
    await multi.exec();
  }

  async changePairCode(deviceId) {
    for (let tries = 0; tries < 100; tries++) {
      const code = randomCode(PAIR_CODE_LENGTH);
      const r = await this.redis.corvina_changePair(this.k('host', deviceId), this.k('pair', code), deviceId, JSON.stringify(code), this.prefix);
      if (r === 1) return code;
      if (r === -1) throw new Error(`no host ${deviceId}`);
    }
    throw new Error('no free pairing code found');
  }

  async useCode(deviceId, code, maxAgeMs) {
    const now = Date.now();
    const r = await this.redis.corvina_useCode(this.k('host', deviceId), this.k('used', deviceId), code, String(now), String(maxAgeMs));
    return r === null ? null : { ...JSON.parse(r), usedAt: now };
  }

  // One more attempt under `name` for every process, in a window that starts with the first: the count so far.
  async countAttempt(name, windowMs) {
    return this.redis.corvina_count(this.k('attempts', name), String(windowMs));
  }

  async setOnline(deviceId, owner) {
    const prev = await this.redis.corvina_setOnline(this.k('online'), deviceId, this._owner(owner));
    return prev === null ? null : prev.slice(prev.indexOf('/') + 1);
  }

  async setOffline(deviceId, owner) {
    return (await this.redis.corvina_setOffline(this.k('online'), deviceId, this._owner(owner))) === 1;
  }

  async onlineHosts() {
    return this.redis.corvina_online(this.k('online'), this.prefix, '');
  }

  async isOnline(deviceId) {
    return (await this.redis.corvina_online(this.k('online'), this.prefix, deviceId)).length === 1;
  }

  async addLog(meta, body) {
    const logId = newLogId();
    const entry = { logId, ...meta, size: body.length, receivedAt: Date.now() };
    const [, [, length]] = await this.redis.multi().set(this.k('log', logId), body).rpush(this.k('logs'), JSON.stringify(entry)).exec();
    // Whoever pops an old entry removes its text: with several processes each old entry is popped exactly once.
    for (let extra = length - MAX_LOGS_KEPT; extra > 0; extra--) {
      const old = await this.redis.lpop(this.k('logs'));
      if (old === null) break;
      try { await this.redis.del(this.k('log', JSON.parse(old).logId)); } catch { /* an entry we cannot read has no text we know */ }
    }
    return logId;
  }

  async logs() {
    const raw = await this.redis.lrange(this.k('logs'), 0, -1);
    return raw.map((r) => { try { return JSON.parse(r); } catch { return null; } }).filter(Boolean);
  }

  async logBody(logId) {
    if (!validLogId(logId)) return null;
    return this.redis.getBuffer(this.k('log', logId));
  }

  async logTail(logId, chars) {
    if (!validLogId(logId)) return '';
    // Enough bytes for the last characters even when they are all 3-byte UTF-8.
    const buf = await this.redis.getrangeBuffer(this.k('log', logId), -chars * 3, -1);
    return buf ? buf.toString('utf8').slice(-chars) : '';
  }
}

function pairsToObject(list) {
  const o = {};
  for (let i = 0; i + 1 < list.length; i += 2) o[list[i]] = list[i + 1];
  return o;
}

// The URL without its password, for messages.
function redacted(url) {
  try {
    const u = new URL(url);
    if (u.password) u.password = '***';
    return u.toString();
  } catch {
    return 'the configured URL';
  }
}

function decodeHost(fields, used) {
  if (!fields || !fields.deviceId) return undefined;
  const rec = newRecord('', '');
  for (const [k, v] of Object.entries(fields)) {
    try { rec[k] = JSON.parse(v); } catch { /* a field we cannot read keeps its default */ }
  }
  if (!Array.isArray(rec.codes)) rec.codes = [];
  if (!Array.isArray(rec.shares)) rec.shares = [];
  // Which codes were used lives beside the list; the record shows it on the first matching entry, as the file does.
  const marks = { ...used };
  rec.codes = rec.codes.map((e) => {
    if (e && marks[e.code] !== undefined) {
      const usedAt = Number(marks[e.code]);
      delete marks[e.code];
      return { ...e, usedAt };
    }
    return e;
  });
  return rec;
}

module.exports = { RedisStore };
