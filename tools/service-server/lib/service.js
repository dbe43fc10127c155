'use strict';
// The signalling side: hosts and phones on one Socket.IO server, the relay between them, and the operations
// the admin API triggers. Every payload is checked here; a bad one is refused with an error event and never
// reaches another client.
//
// Several processes may serve together (Socket.IO's Redis adapter between them, one store in Redis). So a host
// and its phones may sit on different processes: clients are reached through rooms (a host's, and one per phone
// and host), which the adapter carries to whichever process holds the socket; what only the holding process can
// do (drop a socket, forget a phone) is asked of every process by a cluster message. Which connection serves a
// host is the store's to say, so a host registering anew anywhere replaces the old connection everywhere.

const crypto = require('crypto');
const { BadInput, isObject, optText, reqText, parseVersion, compareVersions } = require('./util');
const { turnCredentials } = require('./turn');
const { JoinLimits, WINDOW_MS } = require('./join-limits');

const CODE_LIFETIME_MS = 24 * 3600 * 1000;
const MAX_CODES = 1000;
const MAX_SHARES = 5000;

class Service {
  constructor({ io, store, config, log }) {
    this.io = io;
    this.store = store;
    this.config = config; // mutable: maintenance, versionBlock, update, directRate, turn
    this.log = log;
    this.hostSockets = new Map(); // deviceId -> socket of the online host, on this process
    this.phones = new Map(); // clientId -> phone joined on this process
    // Failed attempts are also counted in the store when it is shared by several processes (see join-limits.js).
    const shared = typeof store.countAttempt === 'function' ? (name) => store.countAttempt(name, WINDOW_MS) : null;
    this.joinLimits = new JoinLimits({ ...(config.joinLimits || {}), shared });
    this.clustered = !!config.clustered;
    this.local = {
      hostGone: (deviceId) => this._localHostGone(deviceId),
      replaceHost: (deviceId, keepSocketId) => this._localReplaceHost(deviceId, keepSocketId),
      kickPhone: (deviceId, clientId, permanent) => this._localKickPhone(deviceId, clientId, permanent),
      kickHost: (deviceId, payload, disconnect) => this._localKickHost(deviceId, payload, disconnect),
      maintenance: (enabled, message) => { this.config.maintenance = { enabled, message }; },
      versionBlock: (block) => this._localVersionBlock(block),
    };
    if (this.clustered) {
      for (const [name, fn] of Object.entries(this.local)) {
        io.on(`cluster:${name}`, (...args) => this._guard(`cluster:${name}`, () => fn(...args), () => {}));
      }
    }
    io.on('connection', (socket) => this._attach(socket));
  }

  // Runs a process-local step here and on every other process.
  _everywhere(name, ...args) {
    const done = this.local[name](...args);
    if (this.clustered) this.io.serverSideEmit(`cluster:${name}`, ...args);
    return done;
  }

  // ---- connection plumbing ----

  _attach(socket) {
    // A client id names one phone connection; it is ours, not the transport's session id.
    socket.data.clientId = `c${crypto.randomBytes(9).toString('base64url')}`;
    socket.data.role = null;
    // One socket's events are handled one after another, each to its end, as the client sent them: handlers wait
    // for the store, and a sync must not overtake the registration before it.
    let queue = Promise.resolve();
    const serial = (fn) => { queue = queue.then(fn); };
    const hostEvents = {
      'host:register': (p) => this._register(socket, p),
      'host:offline': () => { if (socket.data.role === 'host') this._detach(socket); },
      'host:reset-ack': () => this._resetAck(socket),
      'host:sync-codes': (p) => this._syncCodes(socket, p),
      'admin:kick': (p) => this._kickPhone(socket, p),
      'signal:host→client': (p) => this._signalToPhone(socket, p),
      'upgrade:desktop-result': (p) => this._upgradeResult(socket, p),
    };
    const on = (event, fn, refuse) => socket.on(event, (...args) => {
      // Any event may carry a Socket.IO acknowledgement; it learns the outcome once the event is handled.
      const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
      serial(async () => {
        const outcome = await this._guard(event, () => fn(args[0]), refuse);
        if (ack) ack(outcome);
      });
    });
    for (const [event, fn] of Object.entries(hostEvents)) {
      on(event, fn, (reason, message) => socket.emit('host:error', { reason, message, event }));
    }
    on('client:join', (p) => this._join(socket, p),
      (reason, error) => socket.emit('client:join-result', { ok: false, reason, error }));
    on('signal:client→server', (p) => this._signalToHost(socket, p),
      (reason, error) => socket.emit('client:error', { reason, error, event: 'signal:client→server' }));
    socket.on('disconnect', () => serial(() => this._guard('disconnect', () => this._detach(socket), () => {})));
  }

  // Runs one handler and returns its outcome ({ok:true} unless the handler says otherwise); bad input becomes a
  // refusal for the sender, and nothing a client sends can throw out of here.
  async _guard(event, fn, refuse) {
    try {
      return (await fn()) || { ok: true };
    } catch (err) {
      let reason = 'SERVER_ERROR';
      let message = '服务器内部错误';
      if (err instanceof BadInput) {
        reason = err.reason || 'BAD_PAYLOAD';
        message = err.message;
        this.log(`refused ${event}: ${message}`);
      } else {
        this.log(`error in ${event}: ${err && err.stack}`);
      }
      try { refuse(reason, message); } catch { /* the socket may be gone */ }
      return { ok: false, reason, error: message };
    }
  }

  // Ends whatever role the socket had: a host goes offline, a phone leaves its host.
  async _detach(socket) {
    const { role } = socket.data;
    socket.data.role = null;
    if (role === 'host') await this._hostGone(socket.data.deviceId, socket);
    else if (role === 'phone') this._phoneGone(socket.data.clientId);
  }

  async _hostGone(deviceId, socket) {
    if (this.hostSockets.get(deviceId) !== socket) return;
    this.hostSockets.delete(deviceId);
    socket.leave(hostRoom(deviceId));
    // Another connection (here or on another process) may already serve the host; then its phones stay.
    if (!(await this.store.setOffline(deviceId, socket.id))) return;
    await this.store.updateHost(deviceId, { lastSeenAt: Date.now() });
    this._everywhere('hostGone', deviceId);
    this.log(`host offline: ${deviceId}`);
  }

  _localHostGone(deviceId) {
    for (const phone of [...this.phones.values()]) {
      if (phone.hostDeviceId !== deviceId) continue;
      this.phones.delete(phone.clientId);
      phone.socket.leave(phoneRoom(deviceId, phone.clientId));
      phone.socket.data.role = null;
      phone.socket.emit('host:offline');
    }
  }

  _phoneGone(clientId) {
    const phone = this.phones.get(clientId);
    if (!phone) return;
    this.phones.delete(clientId);
    phone.socket.leave(phoneRoom(phone.hostDeviceId, clientId));
    this.io.to(hostRoom(phone.hostDeviceId)).emit('peer:disconnected', { clientId, deviceId: phone.deviceId });
    this.log(`phone left: ${clientId} (${phone.deviceId})`);
  }

  async _hostOf(socket) {
    if (socket.data.role !== 'host') throw refusal('NOT_REGISTERED', '主机尚未注册');
    const rec = await this.store.host(socket.data.deviceId);
    if (!rec) throw refusal('NOT_REGISTERED', '主机尚未注册');
    return rec;
  }

  // ---- hosts ----

  async _register(socket, p) {
    if (!isObject(p)) throw new BadInput('registration must be an object');
    const deviceId = reqText(p, 'deviceId', 200);
    const hostToken = reqText(p, 'hostToken', 200);
    const name = optText(p, 'deviceName', 100) || '';
    const version = optText(p, 'version', 40) || '';
    const desktop = optText(p, 'desktop', 2000) || '';
    const codes = p.activationCodes === undefined || p.activationCodes === null ? [] : cleanCodes(p.activationCodes);

    const { maintenance } = this.config;
    const refuse = (err) => {
      socket.emit('host:error', err);
      this.log(`registration of ${deviceId} refused: ${err.reason}`);
      return { ok: false, reason: err.reason, error: err.message };
    };
    if (maintenance.enabled) return refuse({ reason: 'MAINTENANCE', message: maintenance.message || '服务器维护中' });
    if (this.versionBlocked(version)) return refuse(this._versionError());
    const mismatch = () => refuse({ reason: 'HOST_TOKEN_MISMATCH', message: '设备令牌不匹配，拒绝注册' });
    let rec = await this.store.host(deviceId);
    if (rec && !sameSecret(rec.hostToken, hostToken)) return mismatch();
    if (!(socket.data.role === 'host' && socket.data.deviceId === deviceId)) await this._detach(socket);
    // Made by another process in the meantime: its token is the one that counts.
    rec = rec || await this.store.createHost(deviceId, hostToken);
    if (!sameSecret(rec.hostToken, hostToken)) return mismatch();
    const now = Date.now();
    const fields = { name, version, desktop, codes, registeredAt: now, lastSeenAt: now };
    await this.store.updateHost(deviceId, fields);
    Object.assign(rec, fields);

    // The same device registering again on a new connection replaces the old one (usually a half-dead socket),
    // wherever that one is.
    const prev = await this.store.setOnline(deviceId, socket.id);
    if (prev && prev !== socket.id) this._everywhere('replaceHost', deviceId, socket.id);
    this.hostSockets.set(deviceId, socket);
    socket.join(hostRoom(deviceId));
    socket.data.role = 'host';
    socket.data.deviceId = deviceId;
    socket.emit('host:registered', { pairCode: rec.pairCode, reset: rec.resetPending });
    this.log(`host registered: ${deviceId} "${name}" v${version} pairCode=${rec.pairCode}${rec.resetPending ? ' (reset)' : ''}`);
  }

  _localReplaceHost(deviceId, keepSocketId) {
    const prev = this.hostSockets.get(deviceId);
    if (!prev || prev.id === keepSocketId) return;
    this.hostSockets.delete(deviceId);
    prev.leave(hostRoom(deviceId));
    prev.data.role = null;
    prev.emit('peer:kicked', { reason: '本机已在别处重新注册' });
    prev.disconnect(true);
  }

  // A reset hands the PC to a new owner: forget its codes and shares and retire the pairing code old phones know.
  async _resetAck(socket) {
    const rec = await this._hostOf(socket);
    if (!rec.resetPending) return; // nothing was asked; a stray ack must not cost the host its pairing code
    await this.store.updateHost(rec.deviceId, { resetPending: false, codes: [], shares: [] });
    const pairCode = await this.store.changePairCode(rec.deviceId);
    socket.emit('pair:code-changed', { pairCode });
    this.log(`host reset done: ${rec.deviceId} pairCode=${pairCode}`);
  }

  async _syncCodes(socket, p) {
    if (socket.data.role !== 'host') throw refusal('NOT_REGISTERED', '主机尚未注册');
    if (!isObject(p)) throw new BadInput('payload must be an object');
    await this.store.updateHost(socket.data.deviceId, { codes: cleanCodes(p.codes) });
  }

  async _upgradeResult(socket, p) {
    const rec = await this._hostOf(socket);
    if (!isObject(p)) throw new BadInput('payload must be an object');
    const upgradeResult = { ok: p.ok === true, error: typeof p.error === 'string' ? p.error.slice(0, 2000) : '', at: Date.now() };
    await this.store.updateHost(rec.deviceId, { upgradeResult });
    this.log(`upgrade result from ${rec.deviceId}: ok=${upgradeResult.ok} ${upgradeResult.error}`);
  }

  _kickPhone(socket, p) {
    if (socket.data.role !== 'host') throw refusal('NOT_REGISTERED', '主机尚未注册');
    if (!isObject(p)) throw new BadInput('payload must be an object');
    const clientId = reqText(p, 'clientId', 100);
    this._everywhere('kickPhone', socket.data.deviceId, clientId, p.permanent === true);
  }

  _localKickPhone(deviceId, clientId, permanent) {
    const phone = this.phones.get(clientId);
    // A phone that already left is no error: kicks and leaves cross each other all the time.
    if (!phone || phone.hostDeviceId !== deviceId) return;
    phone.socket.emit('client:kicked', { permanent });
    phone.socket.disconnect(true);
    this.log(`phone kicked: ${clientId} permanent=${permanent}`);
  }

  // Only a phone joined to this very host is reached: the room is named by both. A phone on this process is
  // reached directly, the room being the way to the other processes.
  _signalToPhone(socket, p) {
    if (socket.data.role !== 'host') throw refusal('NOT_REGISTERED', '主机尚未注册');
    if (!isObject(p) || !isObject(p.signal)) throw new BadInput('payload must be an object with a signal object');
    const to = reqText(p, 'to', 100);
    const { deviceId } = socket.data;
    const phone = this.phones.get(to);
    if (phone) {
      if (phone.hostDeviceId === deviceId) phone.socket.emit('signal:server→client', { signal: p.signal });
    } else if (this.clustered) {
      this.io.to(phoneRoom(deviceId, to)).emit('signal:server→client', { signal: p.signal });
    }
  }

  // ---- phones ----

  // Where a client connects from: the socket's peer, or, behind a configured proxy, the address the proxy names
  // last in X-Forwarded-For (what the proxy saw; anything before it the client may have written itself).
  clientAddress(socket) {
    const peer = normalizeAddress(socket.handshake.address);
    const proxies = this.config.trustedProxies || [];
    if (!proxies.includes(peer)) return peer;
    const forwarded = String(socket.handshake.headers['x-forwarded-for'] || '').split(',').map((a) => a.trim()).filter(Boolean);
    return forwarded.length ? normalizeAddress(forwarded[forwarded.length - 1]) : peer;
  }

  async _join(socket, p) {
    if (!isObject(p)) throw new BadInput('join must be an object');
    const pairCode = reqText(p, 'pairCode', 64).trim().toUpperCase();
    const deviceId = optText(p, 'deviceId', 200);
    const name = optText(p, 'name', 100);
    // Codes are typed by hand; the host only knows them in upper case.
    const activationCode = (optText(p, 'activationCode', 64) || '').trim().toUpperCase() || undefined;
    const shareToken = (optText(p, 'shareToken', 64) || '').trim() || undefined;

    const refuse = (reason, error) => {
      socket.emit('client:join-result', { ok: false, reason, error });
      return { ok: false, reason, error };
    };
    if (this.config.maintenance.enabled) return refuse('MAINTENANCE', this.config.maintenance.message || '服务器维护中');
    // Codes are not found by trying: unknown pairing codes count against the address, unknown activation codes
    // and share tokens against the host they were tried on.
    const address = this.clientAddress(socket);
    const withCode = activationCode !== undefined || shareToken !== undefined;
    if (!this.joinLimits.allows(address, pairCode, withCode)) {
      this.log(`join refused, too many attempts: ${address} ${withCode ? 'with a code ' : ''}for ${pairCode}`);
      return refuse('RATE_LIMITED', '尝试次数过多，请稍后再试');
    }
    const rec = await this.store.hostByPairCode(pairCode);
    if (!rec) { await this.joinLimits.unknownPairCode(address); return refuse('PAIR_CODE_UNKNOWN', '配对码无效'); }
    if ((activationCode !== undefined && !rec.codes.some((e) => e.code === activationCode))
      || (shareToken !== undefined && !rec.shares.some((sh) => isObject(sh) && sh.token === shareToken))) await this.joinLimits.codeJoin(pairCode);
    if (!(await this.store.isOnline(rec.deviceId))) return refuse('HOST_OFFLINE', '电脑端不在线');
    const wasHost = socket.data.role === 'host';
    await this._detach(socket);
    // Looked up again after leaving the previous role: a host joining its own code has just gone offline.
    if (wasHost && !(await this.store.isOnline(rec.deviceId))) return refuse('HOST_OFFLINE', '电脑端不在线');

    const { clientId } = socket.data;
    const phone = {
      socket, clientId, deviceId: deviceId || clientId, name: name || '', hostDeviceId: rec.deviceId,
      activationCode, shareToken, joinedAt: Date.now(),
    };
    this.phones.set(clientId, phone);
    socket.data.role = 'phone';
    socket.join(phoneRoom(rec.deviceId, clientId));

    const turn = this.turnFor(clientId);
    const clientInfo = { id: clientId, deviceId: phone.deviceId };
    if (name !== undefined) clientInfo.name = name;
    if (activationCode !== undefined) clientInfo.activationCode = activationCode;
    if (shareToken !== undefined) clientInfo.shareToken = shareToken;
    const joined = { clientInfo };
    if (turn) joined.turn = turn;
    if (this.config.directRate !== null) joined.directRate = this.config.directRate;

    // Spent here and now, wherever the host is: of two phones with one code on two processes, one sees it usable.
    const entry = activationCode ? await this.store.useCode(rec.deviceId, activationCode, CODE_LIFETIME_MS) : null;
    socket.emit('client:join-result', turn ? { ok: true, clientId, turn } : { ok: true, clientId });
    // Usually after the join, so the host admits the phone with the code before it learns the
    // code is spent; with codeUsedFirst before it, as a server under load may deliver them.
    const host = this.io.to(hostRoom(rec.deviceId));
    const reportUsed = () => {
      if (entry) host.emit('host:code-used', { code: entry.code });
    };
    if (this.config.codeUsedFirst) reportUsed();
    host.emit('host:client-joined', joined);
    this.log(`phone joined: ${clientId} (${phone.deviceId}) -> host ${rec.deviceId}`);
    if (!this.config.codeUsedFirst) reportUsed();
  }

  _signalToHost(socket, p) {
    if (socket.data.role !== 'phone') throw refusal('NOT_JOINED', '尚未加入电脑端');
    if (!isObject(p) || !isObject(p.signal)) throw new BadInput('payload must be an object with a signal object');
    const { clientId } = socket.data;
    const { hostDeviceId } = this.phones.get(clientId);
    const message = { signal: p.signal, from: clientId };
    const host = this.hostSockets.get(hostDeviceId);
    if (host) host.emit('signal:server→host', message);
    // A host on another process is reached through its room; one that left has already told this process.
    else if (this.clustered) this.io.to(hostRoom(hostDeviceId)).emit('signal:server→host', message);
    else throw refusal('HOST_OFFLINE', '电脑端不在线');
  }

  // ---- TURN, versions, update answers ----

  turnFor(name) {
    const { turn } = this.config;
    return turn && turn.available() ? turnCredentials(turn, name) : null;
  }

  versionBlocked(version) {
    const block = this.config.versionBlock;
    return !!block && this._blocked(block, version);
  }

  _versionError() {
    const { minVersion, reason } = this.config.versionBlock;
    return { reason, minVersion, message: `当前版本已不再支持，请升级到 v${minVersion} 或更高版本` };
  }

  // ---- admin operations ----

  setMaintenance(enabled, message) {
    this._everywhere('maintenance', enabled, message);
    this.io.emit('maintenance:notify', { enabled, message });
    this.log(`maintenance ${enabled ? 'on' : 'off'}: ${message}`);
  }

  // Hosts already online below the new minimum are told at once and dropped; they do not reconnect by themselves.
  async setVersionBlock(block) {
    const dropped = [];
    if (block) {
      const online = await this.store.onlineHosts();
      for (const deviceId of online) {
        const rec = await this.store.host(deviceId);
        if (rec && this._blocked(block, rec.version)) dropped.push(deviceId);
      }
    }
    await this._everywhere('versionBlock', block);
    this.log(block ? `version block: below ${block.minVersion} (${block.reason})` : 'version block lifted');
    return dropped;
  }

  async _localVersionBlock(block) {
    this.config.versionBlock = block;
    if (!block) return;
    for (const [deviceId, socket] of [...this.hostSockets]) {
      const rec = await this.store.host(deviceId);
      if (!rec || !this.versionBlocked(rec.version)) continue;
      socket.emit('host:error', this._versionError());
      await this._detach(socket);
      socket.disconnect(true);
    }
  }

  _blocked(block, version) {
    const v = parseVersion(version);
    return !v || compareVersions(v, block.min) < 0;
  }

  async knownHost(deviceId) {
    const rec = await this.store.host(deviceId);
    if (!rec) throw new BadInput('unknown deviceId', 404);
    return rec;
  }

  async requestReset(deviceId) {
    await this.knownHost(deviceId);
    await this.store.updateHost(deviceId, { resetPending: true });
    const online = await this.store.isOnline(deviceId);
    if (online) this.io.to(hostRoom(deviceId)).emit('host:reset-requested');
    return online;
  }

  async changePairCode(deviceId) {
    await this.knownHost(deviceId);
    const pairCode = await this.store.changePairCode(deviceId);
    this.io.to(hostRoom(deviceId)).emit('pair:code-changed', { pairCode });
    return pairCode;
  }

  async kickHost(deviceId, reason, disconnect) {
    await this.knownHost(deviceId);
    if (!(await this.store.isOnline(deviceId))) throw new BadInput('host is offline', 409);
    await this._everywhere('kickHost', deviceId, reason === undefined ? {} : { reason }, disconnect);
  }

  async _localKickHost(deviceId, payload, disconnect) {
    const socket = this.hostSockets.get(deviceId);
    if (!socket) return;
    socket.emit('peer:kicked', payload);
    if (disconnect) {
      await this._detach(socket);
      socket.disconnect(true);
    }
  }

  // upgrade:notify / upgrade:confirmed to one host or, without a deviceId, to every online host.
  async tellHosts(event, deviceId, payload) {
    if (deviceId !== undefined) await this.knownHost(deviceId);
    let n = 0;
    for (const id of await this.store.onlineHosts()) {
      if (deviceId !== undefined && id !== deviceId) continue;
      this.io.to(hostRoom(id)).emit(event, payload);
      n++;
    }
    return n;
  }

  // The phones listed are this process's; hosts and whether they are online are everyone's.
  async snapshot() {
    const online = new Set(await this.store.onlineHosts());
    const hosts = (await this.store.hosts()).map((r) => ({
      deviceId: r.deviceId,
      name: r.name,
      version: r.version,
      desktop: r.desktop,
      pairCode: r.pairCode,
      online: online.has(r.deviceId),
      resetPending: r.resetPending,
      registeredAt: r.registeredAt,
      lastSeenAt: r.lastSeenAt,
      codes: r.codes,
      shares: r.shares,
      upgradeResult: r.upgradeResult,
      phones: [...this.phones.values()].filter((ph) => ph.hostDeviceId === r.deviceId).map((ph) => ph.clientId),
    }));
    const phones = [...this.phones.values()].map(({ socket, ...rest }) => rest);
    return { hosts, phones };
  }
}

const hostRoom = (deviceId) => `host:${deviceId}`;
const phoneRoom = (deviceId, clientId) => `phone:${clientId}:${deviceId}`;

function refusal(reason, message) {
  const err = new BadInput(message);
  err.reason = reason;
  return err;
}

function sameSecret(a, b) {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

function cleanCodes(v) {
  if (!Array.isArray(v)) throw new BadInput('codes must be a list');
  if (v.length > MAX_CODES) throw new BadInput('too many codes');
  return v
    .filter((e) => isObject(e) && typeof e.code === 'string' && e.code && e.code.length <= 64)
    .map((e) => ({
      code: e.code,
      type: typeof e.type === 'string' ? e.type.slice(0, 20) : '',
      createdAt: Number.isFinite(e.createdAt) ? e.createdAt : null,
    }));
}

// A synchronised code counts until it is used once or is a day old (the host's own rule for expiry).
// "::ffff:1.2.3.4" (an IPv4 client of a dual-stack socket) is 1.2.3.4.
function normalizeAddress(a) {
  const text = String(a || '');
  return text.startsWith('::ffff:') && text.includes('.') ? text.slice(7) : text;
}

module.exports = { Service, MAX_SHARES, normalizeAddress };
