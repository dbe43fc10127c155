'use strict';
// What the server remembers across restarts: the hosts (identity, pairing code, codes, shares, pending reset)
// and the uploaded logs. Everything lives in one JSON file in the data folder, rewritten whole on each change;
// log texts sit beside it in logs/.
//
// The service talks to every store through the same asynchronous interface (this one for a single process,
// RedisStore in redis-store.js for several sharing one state):
//   host(id), hostByPairCode(code), hosts()          records (copies: change them only through the store)
//   createHost(id, token)                            a new record with a fresh pairing code (or the existing one)
//   updateHost(id, fields)                           setting `codes` forgets which of the old codes were used
//   changePairCode(id)                               the new code; the old one finds nothing any more
//   useCode(id, code, maxAgeMs)                      the code's entry if it was usable, marked used at once: one caller
//                                                    gets it, whoever asks second gets null
//   setOnline(id, owner) -> previous owner           which connection serves a host; setOffline(id, owner) only
//   setOffline(id, owner) -> whether it was owner    when that connection still does; onlineHosts(), isOnline(id)
//   addLog(meta, body), logs(), logBody(id), logTail(id, chars)
//   close()

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { randomCode, isObject } = require('./util');

const PAIR_CODE_LENGTH = 8;
const MAX_LOGS_KEPT = 200;

class FileStore {
  constructor(dir, log) {
    this.dir = dir;
    this.file = path.join(dir, 'state.json');
    this.logDir = path.join(dir, 'logs');
    this.log = log;
    this.records = new Map(); // deviceId -> record
    this.pairIndex = new Map(); // pairCode -> deviceId
    this.logList = []; // upload metadata, oldest first
    this.online = new Map(); // deviceId -> owner (the connection serving it); not kept across restarts
  }

  async open() {
    this.load();
  }

  async close() {}

  load() {
    fs.mkdirSync(this.logDir, { recursive: true });
    let data;
    try {
      data = JSON.parse(fs.readFileSync(this.file, 'utf8'));
    } catch (err) {
      if (err.code === 'ENOENT') return;
      // Keep the unreadable file for a look later rather than silently losing every pairing.
      const aside = `${this.file}.unreadable-${Date.now()}`;
      try { fs.renameSync(this.file, aside); } catch { /* nothing more to save */ }
      this.log(`state file unreadable, starting empty (kept as ${aside}): ${err.message}`);
      return;
    }
    for (const h of Array.isArray(data && data.hosts) ? data.hosts : []) {
      if (!isObject(h) || typeof h.deviceId !== 'string' || !h.deviceId || typeof h.hostToken !== 'string') continue;
      const rec = newRecord(h.deviceId, h.hostToken);
      for (const k of ['name', 'version', 'desktop']) if (typeof h[k] === 'string') rec[k] = h[k];
      for (const k of ['registeredAt', 'lastSeenAt']) if (Number.isFinite(h[k])) rec[k] = h[k];
      rec.codes = Array.isArray(h.codes) ? h.codes.filter(isObject) : [];
      rec.shares = Array.isArray(h.shares) ? h.shares : [];
      rec.resetPending = h.resetPending === true;
      if (isObject(h.upgradeResult)) rec.upgradeResult = h.upgradeResult;
      const code = typeof h.pairCode === 'string' && h.pairCode && !this.pairIndex.has(h.pairCode) ? h.pairCode : this._freshPairCode();
      rec.pairCode = code;
      this.pairIndex.set(code, rec.deviceId);
      this.records.set(rec.deviceId, rec);
    }
    this.logList = Array.isArray(data && data.logs) ? data.logs.filter((l) => isObject(l) && typeof l.logId === 'string') : [];
  }

  save() {
    const data = { hosts: [...this.records.values()], logs: this.logList };
    const tmp = `${this.file}.tmp`;
    try {
      fs.writeFileSync(tmp, JSON.stringify(data, null, 1));
      fs.renameSync(tmp, this.file);
    } catch (err) {
      this.log(`could not save state: ${err.message}`);
    }
  }

  async host(deviceId) {
    return copy(this.records.get(deviceId));
  }

  async hostByPairCode(code) {
    const id = this.pairIndex.get(code);
    return id === undefined ? undefined : copy(this.records.get(id));
  }

  async hosts() {
    return [...this.records.values()].map(copy);
  }

  async createHost(deviceId, hostToken) {
    if (this.records.has(deviceId)) return copy(this.records.get(deviceId));
    const rec = newRecord(deviceId, hostToken);
    rec.pairCode = this._freshPairCode();
    this.pairIndex.set(rec.pairCode, deviceId);
    this.records.set(deviceId, rec);
    this.save();
    return copy(rec);
  }

  async updateHost(deviceId, fields) {
    const rec = this.records.get(deviceId);
    if (!rec) return;
    for (const k of HOST_FIELDS) if (fields[k] !== undefined) rec[k] = structuredClone(fields[k]);
    this.save();
  }

  async changePairCode(deviceId) {
    const rec = this.records.get(deviceId);
    this.pairIndex.delete(rec.pairCode);
    rec.pairCode = this._freshPairCode();
    this.pairIndex.set(rec.pairCode, rec.deviceId);
    this.save();
    return rec.pairCode;
  }

  async useCode(deviceId, code, maxAgeMs) {
    const rec = this.records.get(deviceId);
    if (!rec) return null;
    const now = Date.now();
    const entry = rec.codes.find((e) => e.code === code && !e.usedAt && (!Number.isFinite(e.createdAt) || now - e.createdAt <= maxAgeMs));
    if (!entry) return null;
    entry.usedAt = now;
    this.save();
    return { ...entry };
  }

  async setOnline(deviceId, owner) {
    const prev = this.online.get(deviceId) || null;
    this.online.set(deviceId, owner);
    return prev;
  }

  async setOffline(deviceId, owner) {
    if (this.online.get(deviceId) !== owner) return false;
    this.online.delete(deviceId);
    return true;
  }

  async onlineHosts() {
    return [...this.online.keys()];
  }

  async isOnline(deviceId) {
    return this.online.has(deviceId);
  }

  _freshPairCode() {
    for (;;) {
      const code = randomCode(PAIR_CODE_LENGTH);
      if (!this.pairIndex.has(code)) return code;
    }
  }

  async addLog(meta, body) {
    const logId = newLogId();
    fs.writeFileSync(this.logPath(logId), body);
    this.logList.push({ logId, ...meta, size: body.length, receivedAt: Date.now() });
    while (this.logList.length > MAX_LOGS_KEPT) {
      const old = this.logList.shift();
      const file = this.logPath(old.logId);
      if (file) fs.rmSync(file, { force: true });
    }
    this.save();
    return logId;
  }

  async logs() {
    return this.logList.map((l) => ({ ...l }));
  }

  async logBody(logId) {
    const file = this.logPath(logId);
    if (!file) return null;
    try { return fs.readFileSync(file); } catch { return null; }
  }

  async logTail(logId, chars) {
    const file = this.logPath(logId);
    if (!file) return '';
    try {
      const fd = fs.openSync(file, 'r');
      try {
        const size = fs.fstatSync(fd).size;
        // Enough bytes for the last characters even when they are all 3-byte UTF-8.
        const len = Math.min(size, chars * 3);
        const buf = Buffer.alloc(len);
        fs.readSync(fd, buf, 0, len, size - len);
        return buf.toString('utf8').slice(-chars);
      } finally {
        fs.closeSync(fd);
      }
    } catch {
      return '';
    }
  }

  logPath(logId) {
    return validLogId(logId) ? path.join(this.logDir, `${logId}.log`) : null;
  }
}

// What a host record holds besides its identity and pairing code, which only the store itself sets.
const HOST_FIELDS = ['name', 'version', 'desktop', 'codes', 'shares', 'resetPending', 'registeredAt', 'lastSeenAt', 'upgradeResult'];

function copy(rec) {
  return rec === undefined ? undefined : structuredClone(rec);
}

function newLogId() {
  return `${new Date().toISOString().replace(/[-:]/g, '').replace(/\..*/, '')}-${crypto.randomBytes(4).toString('hex')}`;
}

// Log ids are ours (timestamp and hex), so anything else names no log.
function validLogId(logId) {
  return typeof logId === 'string' && /^[0-9TZ]+-[0-9a-f]{8}$/.test(logId);
}

function newRecord(deviceId, hostToken) {
  return {
    deviceId,
    hostToken,
    name: '',
    version: '',
    desktop: '',
    pairCode: '',
    codes: [],
    shares: [],
    resetPending: false,
    registeredAt: 0,
    lastSeenAt: 0,
    upgradeResult: null,
  };
}

// The store the options ask for: Redis when a URL is given, else the JSON file in the data folder.
async function openStore({ dataDir, redis, log }) {
  const store = redis ? new (require('./redis-store').RedisStore)(redis, log) : new FileStore(dataDir, log);
  await store.open();
  return store;
}

module.exports = { FileStore, Store: FileStore, openStore, newRecord, newLogId, validLogId, HOST_FIELDS, PAIR_CODE_LENGTH, MAX_LOGS_KEPT };
