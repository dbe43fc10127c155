'use strict';
// What the server remembers across restarts: the hosts (identity, pairing code, codes, shares, pending reset)
// and the uploaded logs. Everything lives in one JSON file in the data folder, rewritten whole on each change;
// log texts sit beside it in logs/.

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { randomCode, isObject } = require('./util');

const PAIR_CODE_LENGTH = 8;
const MAX_LOGS_KEPT = 200;

class Store {
  constructor(dir, log) {
    this.dir = dir;
    this.file = path.join(dir, 'state.json');
    this.logDir = path.join(dir, 'logs');
    this.log = log;
    this.hosts = new Map(); // deviceId -> record
    this.pairIndex = new Map(); // pairCode -> deviceId
    this.logs = []; // upload metadata, oldest first
  }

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
      this.hosts.set(rec.deviceId, rec);
    }
    this.logs = Array.isArray(data && data.logs) ? data.logs.filter((l) => isObject(l) && typeof l.logId === 'string') : [];
  }

  save() {
    const data = { hosts: [...this.hosts.values()], logs: this.logs };
    const tmp = `${this.file}.tmp`;
    try {
      fs.writeFileSync(tmp, JSON.stringify(data, null, 1));
      fs.renameSync(tmp, this.file);
    } catch (err) {
      this.log(`could not save state: ${err.message}`);
    }
  }

  host(deviceId) {
    return this.hosts.get(deviceId);
  }

  hostByPairCode(code) {
    const id = this.pairIndex.get(code);
    return id === undefined ? undefined : this.hosts.get(id);
  }

  createHost(deviceId, hostToken) {
    const rec = newRecord(deviceId, hostToken);
    rec.pairCode = this._freshPairCode();
    this.pairIndex.set(rec.pairCode, deviceId);
    this.hosts.set(deviceId, rec);
    return rec;
  }

  changePairCode(rec) {
    this.pairIndex.delete(rec.pairCode);
    rec.pairCode = this._freshPairCode();
    this.pairIndex.set(rec.pairCode, rec.deviceId);
    return rec.pairCode;
  }

  _freshPairCode() {
    for (;;) {
      const code = randomCode(PAIR_CODE_LENGTH);
      if (!this.pairIndex.has(code)) return code;
    }
  }

  addLog(meta, body) {
    const logId = `${new Date().toISOString().replace(/[-:]/g, '').replace(/\..*/, '')}-${crypto.randomBytes(4).toString('hex')}`;
    fs.writeFileSync(this.logPath(logId), body);
    this.logs.push({ logId, ...meta, size: body.length, receivedAt: Date.now() });
    while (this.logs.length > MAX_LOGS_KEPT) {
      const old = this.logs.shift();
      fs.rm(this.logPath(old.logId), { force: true }, () => {});
    }
    this.save();
    return logId;
  }

  // Log ids are ours (timestamp and hex), so anything else names no file.
  logPath(logId) {
    if (!/^[0-9TZ]+-[0-9a-f]{8}$/.test(logId)) return null;
    return path.join(this.logDir, `${logId}.log`);
  }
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

module.exports = { Store };
