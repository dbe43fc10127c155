'use strict';
// A simulated phone: joins a host through the service server by pairing code, answers the host's offers with
// a real WebRTC stack and then talks to it over the "p2p" data channel the way the phone app does: JSON control
// messages as text, file bytes as binary, "recv-stats" reports while binary data arrives.
//
// The host always offers; the phone only answers. An offer that carries the DTLS fingerprint of the current
// connection is a renegotiation or ICE restart and is answered on that connection, so the channel survives it;
// an offer with another fingerprint comes from a connection the host has rebuilt, and the phone follows it onto
// a fresh connection.

const { EventEmitter } = require('node:events');
const { RTCPeerConnection } = require('@roamhq/wrtc');
const { io } = require('socket.io-client');

const DEFAULT_JOIN_TIMEOUT_MS = 30000;
const DEFAULT_REQUEST_TIMEOUT_MS = 10000;
const DEFAULT_STATS_INTERVAL_MS = 1000;
const CHANNEL_LABEL = 'p2p';
const MAX_PENDING_CANDIDATES = 256;

function phoneError(code, message, extra = {}) {
  return Object.assign(new Error(message), { code }, extra);
}

// libwebrtc names the ICE generation a candidate belongs to ("... ufrag abcd ..."); the offer names it too.
function ufragOfCandidate(line) {
  const m = / ufrag (\S+)/.exec(line);
  return m ? m[1] : null;
}

function ufragOfSdp(sdp) {
  const m = /^a=ice-ufrag:(\S+)/m.exec(sdp || '');
  return m ? m[1] : null;
}

function fingerprintOf(sdp) {
  const m = /^a=fingerprint:(.+)$/m.exec(sdp || '');
  return m ? m[1].trim() : null;
}

// Text is parsed as a JSON object when it is one; anything else is kept as text so nothing goes unseen.
function decodeMessage(data) {
  if (typeof data === 'string') {
    try {
      const value = JSON.parse(data);
      if (value && typeof value === 'object' && !Array.isArray(value)) return value;
    } catch { /* not JSON: reported as text below */ }
    return { text: data };
  }
  if (data instanceof ArrayBuffer) return { binary: Buffer.from(data) };
  if (ArrayBuffer.isView(data)) return { binary: Buffer.from(data.buffer, data.byteOffset, data.byteLength) };
  return { binary: Buffer.from(data) };
}

// TURN credentials for a relay-only phone: the join result carries them when the server has TURN; otherwise the
// server's TURN endpoint is asked, as a phone that joined earlier would.
async function turnServersFor(server, joinTurn, timeoutMs) {
  let turn = joinTurn;
  if (!turn) {
    const res = await fetch(`${server.replace(/\/$/, '')}/api/turn`, { signal: AbortSignal.timeout(timeoutMs) });
    const body = await res.json().catch(() => ({}));
    if (!res.ok || !body.ok) throw phoneError('NO_TURN', `relay-only join needs TURN, but ${server}/api/turn answered ${res.status}`);
    turn = body;
  }
  const urls = Array.isArray(turn.urls) ? turn.urls : [turn.urls];
  return urls.filter(Boolean).map((url) => ({ urls: String(url), username: turn.username, credential: turn.credential }));
}

class Phone extends EventEmitter {
  constructor(opts) {
    super();
    this.server = opts.server;
    this.deviceId = opts.deviceId;
    this.name = opts.name;
    this.clientId = null;
    this.joinResult = null;
    this.iceServers = opts.iceServers || [];
    this.relayOnly = !!opts.relayOnly;
    this.ignoreOffers = !!opts.ignoreOffers;
    this.statsIntervalMs = opts.statsIntervalMs === undefined ? DEFAULT_STATS_INTERVAL_MS : opts.statsIntervalMs;
    this._log = opts.log || (() => {});

    this.socket = null;
    this.pc = null;
    this.dc = null;
    this.closed = false;
    this.closeReason = null;
    this.answering = true;
    this.offersReceived = 0;
    this.answersSent = 0;
    this.remoteCandidatesAdded = 0;

    // Binary accounting reported in "recv-stats": `written` is the running total of binary bytes received and
    // consumed, `buffered` what is held but not yet consumed. A receiver that holds data back (a download writing
    // to disk) may set `bytesBuffered`; the simulator itself consumes each message as it arrives.
    this.bytesReceived = 0;
    this.bytesBuffered = 0;
    this._statsTimer = null;
    this._statsReported = 0;

    this._fingerprint = null;
    this._remoteUfrag = null;
    this._pendingCandidates = [];
    this._localCandidates = [];
    this._answered = false;
    this._signals = Promise.resolve();
    this._waiters = new Set();
    this._iterators = new Set();
  }

  get open() {
    return !!this.dc && this.dc.readyState === 'open';
  }

  get bufferedAmount() {
    return this.dc ? this.dc.bufferedAmount : 0;
  }

  // ---- sending ----

  send(obj) {
    this._channelOrThrow().send(typeof obj === 'string' ? obj : JSON.stringify(obj));
  }

  sendBinary(buffer) {
    this._channelOrThrow().send(buffer);
  }

  // @roamhq/wrtc has no bufferedamountlow event, so the channel's queue is polled; large senders await this
  // between messages to keep the queue bounded.
  async drain(maxBuffered = 1 << 20, { timeoutMs = 60000, pollMs = 5 } = {}) {
    const deadline = Date.now() + timeoutMs;
    while (this._channelOrThrow().bufferedAmount > maxBuffered) {
      if (Date.now() > deadline) throw phoneError('TIMEOUT', `channel buffer still above ${maxBuffered} bytes after ${timeoutMs} ms`);
      await new Promise((r) => setTimeout(r, pollMs));
    }
  }

  // The path ICE chose, from the statistics: the candidate types of the selected pair and whether it is relayed.
  // Null while no pair is selected.
  async selectedPath() {
    if (!this.pc) return null;
    const reports = [...(await this.pc.getStats()).values()];
    const byId = new Map(reports.map((r) => [r.id, r]));
    const transport = reports.find((r) => r.type === 'transport' && r.selectedCandidatePairId);
    const pair = transport ? byId.get(transport.selectedCandidatePairId) : null;
    if (!pair) return null;
    const local = byId.get(pair.localCandidateId);
    const remote = byId.get(pair.remoteCandidateId);
    const types = { local: local && local.candidateType, remote: remote && remote.candidateType };
    return { ...types, relayed: types.local === 'relay' || types.remote === 'relay' };
  }

  _channelOrThrow() {
    if (this.closed) throw phoneError('CLOSED', `phone is closed (${this.closeReason})`);
    if (!this.open) throw phoneError('NOT_OPEN', 'the "p2p" data channel is not open');
    return this.dc;
  }

  // ---- receiving ----

  // The next received message of `type` (and matching `match`, when given). Only messages that arrive after the
  // call count; to catch a reply, call this before sending the request, as `request` does.
  waitFor(type, { timeoutMs = DEFAULT_REQUEST_TIMEOUT_MS, match } = {}) {
    if (this.closed) return Promise.reject(phoneError('CLOSED', `phone is closed (${this.closeReason})`));
    return new Promise((resolve, reject) => {
      const waiter = {
        accepts: (m) => m.type === type && (!match || match(m)),
        resolve: (m) => { clearTimeout(waiter.timer); this._waiters.delete(waiter); resolve(m); },
        reject: (e) => { clearTimeout(waiter.timer); this._waiters.delete(waiter); reject(e); },
      };
      waiter.timer = setTimeout(() => waiter.reject(phoneError('TIMEOUT', `no "${type}" within ${timeoutMs} ms`)), timeoutMs);
      this._waiters.add(waiter);
    });
  }

  // Sends a control message and resolves to the first reply of `replyType`. `match` is a predicate on the reply,
  // or true to require the reply's requestId to equal the request's.
  async request(obj, replyType, { timeoutMs = DEFAULT_REQUEST_TIMEOUT_MS, match } = {}) {
    const predicate = match === true ? (m) => m.requestId === obj.requestId : match;
    const reply = this.waitFor(replyType, { timeoutMs, match: predicate });
    try {
      this.send(obj);
    } catch (e) {
      reply.catch(() => {});
      throw e;
    }
    return reply.catch((e) => {
      if (e.code === 'TIMEOUT') e.message = `no "${replyType}" reply to "${obj.type}" within ${timeoutMs} ms`;
      throw e;
    });
  }

  // Every message received from the moment of the call until the phone closes, in order.
  messages() {
    const queue = [];
    let wake = null;
    const it = {
      push: (m) => { queue.push(m); if (wake) { wake(); wake = null; } },
      end: () => { it.done = true; if (wake) { wake(); wake = null; } },
      done: this.closed,
    };
    this._iterators.add(it);
    const self = this;
    return {
      [Symbol.asyncIterator]() { return this; },
      async next() {
        while (!queue.length && !it.done) await new Promise((r) => { wake = r; });
        if (queue.length) return { value: queue.shift(), done: false };
        return { value: undefined, done: true };
      },
      async return() {
        self._iterators.delete(it);
        queue.length = 0;
        return { value: undefined, done: true };
      },
    };
  }

  _onChannelMessage(data) {
    const msg = decodeMessage(data);
    if (msg.binary) {
      this.bytesReceived += msg.binary.length;
      this._startStats();
    }
    this.emit('message', msg);
    for (const it of this._iterators) it.push(msg);
    for (const w of [...this._waiters]) if (w.accepts(msg)) { w.resolve(msg); break; }
  }

  // A real phone reports its consumption about once a second while file data flows, and the host paces its
  // sends by these reports; it falls silent once nothing new has arrived for a whole period.
  _startStats() {
    if (this._statsTimer || !this.statsIntervalMs) return;
    this._statsTimer = setInterval(() => {
      if (this.bytesReceived === this._statsReported && this.bytesBuffered === 0) {
        clearInterval(this._statsTimer);
        this._statsTimer = null;
        return;
      }
      this._statsReported = this.bytesReceived;
      try {
        if (this.open) this.send({ type: 'recv-stats', written: this.bytesReceived - this.bytesBuffered, buffered: this.bytesBuffered });
      } catch (e) {
        this._log(`recv-stats not sent: ${e.message}`);
      }
    }, this.statsIntervalMs);
  }

  // ---- signalling ----

  _connect(pairCode, extra) {
    this.socket = io(this.server, { transports: ['websocket'], reconnection: false, forceNew: true });
    this.socket.on('signal:server→client', (p) => {
      const signal = p && p.signal;
      if (!signal || typeof signal !== 'object') return;
      // One at a time: a candidate must not overtake the offer it belongs to.
      this._signals = this._signals.then(() => this._onSignal(signal)).catch((e) => this._log(`signal ${signal.type} failed: ${e.message}`));
    });
    this.socket.on('client:kicked', (p) => {
      const permanent = !!(p && p.permanent === true);
      this.emit('kicked', { permanent });
      this._shutdown(`kicked${permanent ? ' permanently' : ''}`, { code: 'KICKED' });
    });
    this.socket.on('host:offline', () => this._shutdown('host went offline', { code: 'HOST_OFFLINE' }));
    this.socket.on('maintenance:notify', (p) => this.emit('maintenance', p));
    this.socket.on('client:error', (p) => this._log(`server refused an event: ${JSON.stringify(p)}`));
    this.socket.on('disconnect', (why) => this._shutdown(`disconnected from the service server (${why})`, { code: 'DISCONNECTED' }));
    this.socket.on('connect_error', (e) => this._shutdown(`cannot reach the service server ${this.server}: ${e.message}`, { code: 'CONNECT_FAILED' }));
    this.socket.once('connect', () => {
      // Fields the phone was not given are left out, as the server then fills in its own defaults.
      const payload = { pairCode };
      for (const [k, v] of Object.entries({ deviceId: this.deviceId, name: this.name, ...extra })) if (v !== undefined && v !== null) payload[k] = v;
      this.socket.emit('client:join', payload);
    });
  }

  _sendSignal(signal) {
    if (this.socket && this.socket.connected) this.socket.emit('signal:client→server', { signal });
  }

  async _onSignal(signal) {
    if (this.closed) return;
    if (signal.type === 'offer' && typeof signal.sdp === 'string') {
      this.offersReceived += 1;
      this.emit('offer', signal);
      if (this.ignoreOffers || !this.answering) return;
      await this._answer(signal.sdp);
    } else if (signal.type === 'candidate' && signal.candidate && typeof signal.candidate === 'object') {
      if (!this.answering) return;
      const c = signal.candidate;
      const init = { candidate: String(c.candidate || ''), sdpMid: c.sdpMid, sdpMLineIndex: Number.isInteger(c.sdpMLineIndex) ? c.sdpMLineIndex : 0 };
      if (!init.candidate) return; // an end-of-candidates marker needs no action from us
      // The host may send a candidate of its next offer (ICE restart, rebuilt connection) before that offer
      // reaches us; such candidates wait for their offer instead of failing on the current one.
      const ufrag = ufragOfCandidate(init.candidate);
      if (!this.pc || !this.pc.remoteDescription || (ufrag && ufrag !== this._remoteUfrag)) {
        if (this._pendingCandidates.length < MAX_PENDING_CANDIDATES) this._pendingCandidates.push(init);
      } else {
        await this._addCandidate(this.pc, init);
      }
    }
  }

  async _answer(sdp) {
    const fingerprint = fingerprintOf(sdp);
    if (!this.pc || fingerprint !== this._fingerprint) {
      if (this.open) this.emit('channel-close');
      this._newPeerConnection();
      this._fingerprint = fingerprint;
    }
    const pc = this.pc;
    await pc.setRemoteDescription({ type: 'offer', sdp });
    this._remoteUfrag = ufragOfSdp(sdp);
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    if (pc !== this.pc || this.closed) return;
    this._sendSignal({ type: 'answer', sdp: answer.sdp });
    this.answersSent += 1;
    this._answered = true;
    for (const c of this._localCandidates.splice(0)) this._sendSignal(c);
    // Queued candidates of this offer go in now; those of an earlier generation would only fail.
    const queued = this._pendingCandidates.splice(0);
    for (const c of queued) {
      const ufrag = ufragOfCandidate(c.candidate);
      if (!ufrag || ufrag === this._remoteUfrag) await this._addCandidate(pc, c);
    }
  }

  async _addCandidate(pc, init) {
    try {
      await pc.addIceCandidate(init);
      this.remoteCandidatesAdded += 1;
    } catch (e) {
      this._log(`candidate ${init.candidate} rejected: ${e.message}`);
    }
  }

  _newPeerConnection() {
    this._closePeer();
    const config = { iceServers: this.iceServers };
    if (this.relayOnly) config.iceTransportPolicy = 'relay';
    const pc = new RTCPeerConnection(config);
    this.pc = pc;
    // Our candidates follow our answer: a candidate that reached the host before the answer would find no remote
    // description there. Until the first answer is out they wait here.
    this._localCandidates = [];
    this._answered = false;
    pc.onicecandidate = (e) => {
      // No end-of-candidates signal: the host does not expect one.
      if (pc !== this.pc || !e.candidate || !e.candidate.candidate) return;
      const signal = { type: 'candidate', candidate: { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex } };
      if (this._answered) this._sendSignal(signal);
      else this._localCandidates.push(signal);
    };
    pc.onconnectionstatechange = () => {
      if (pc === this.pc) this.emit('connectionstate', pc.connectionState);
    };
    pc.ondatachannel = (e) => {
      const dc = e.channel;
      if (pc !== this.pc || dc.label !== CHANNEL_LABEL) return;
      dc.binaryType = 'arraybuffer';
      dc.onopen = () => {
        if (pc !== this.pc) return;
        this.dc = dc;
        this.emit('channel-open');
      };
      dc.onmessage = (m) => { if (pc === this.pc) this._onChannelMessage(m.data); };
      dc.onclose = () => {
        if (pc !== this.pc || this.dc !== dc) return;
        this.emit('channel-close');
      };
    };
  }

  _closePeer() {
    const { pc, dc } = this;
    this.pc = null;
    this.dc = null;
    this._fingerprint = null;
    try { if (dc) dc.close(); } catch { /* already gone */ }
    try { if (pc) pc.close(); } catch { /* already gone */ }
  }

  _shutdown(reason, { code = 'CLOSED', leaveServer = true, extra = {} } = {}) {
    if (this.closed) return;
    this.closed = true;
    this.closeReason = reason;
    this.closeCode = code;
    if (this._statsTimer) { clearInterval(this._statsTimer); this._statsTimer = null; }
    this._closePeer();
    if (leaveServer && this.socket) { this.socket.removeAllListeners('disconnect'); this.socket.disconnect(); }
    const err = phoneError(code, `phone is closed (${reason})`);
    for (const w of [...this._waiters]) w.reject(err);
    for (const it of this._iterators) it.end();
    this.emit('close', { reason, code, extra });
  }

  // ---- misbehaviour on demand ----

  // Further offers and candidates are ignored; the current connection goes on as long as it lasts.
  stopAnswering() {
    this.answering = false;
  }

  // The connection is torn down without a word to the service server: the phone stays joined, as an app that
  // lost its connection (or crashed inside WebRTC) would.
  closeAbruptly() {
    this.answering = false;
    this._shutdown('closed abruptly', { code: 'CLOSED', leaveServer: false });
  }

  // Leaves properly: channel, connection, then the server.
  async close() {
    this._shutdown('closed', { code: 'CLOSED' });
    if (this.socket) this.socket.disconnect();
  }
}

// Joins the host with `pairCode` and resolves to the Phone once its "p2p" channel is open. Rejects on a refused
// join (err.code 'JOIN_REFUSED', err.reason as the server gave it), a kick, the host going offline, an
// unreachable server, or when it takes longer than `timeoutMs`; the phone is closed in every such case.
async function join({
  server, pairCode, deviceId, name, activationCode, shareToken,
  relayOnly = false, iceServers = [], ignoreOffers = false, timeoutMs = DEFAULT_JOIN_TIMEOUT_MS,
  statsIntervalMs, log,
} = {}) {
  if (!server) throw phoneError('BAD_ARGS', 'join needs a server URL');
  if (pairCode === undefined || pairCode === null) throw phoneError('BAD_ARGS', 'join needs a pairing code');
  const phone = new Phone({ server, deviceId, name, iceServers: [...iceServers], relayOnly, ignoreOffers, statsIntervalMs, log });
  let stage = 'connecting to the service server';
  let timer;
  let onClose;
  const outcome = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(phoneError('JOIN_TIMEOUT', `join timed out after ${timeoutMs} ms while ${stage}`)), timeoutMs);
    onClose = ({ reason, code, extra }) => reject(phoneError(code, `join failed: ${reason}`, extra));
    phone.once('close', onClose);
    phone.once('channel-open', () => resolve(phone));
  });
  phone._connect(String(pairCode), { activationCode, shareToken });
  phone.socket.once('connect', () => { stage = 'waiting for the join result'; });
  phone.socket.once('client:join-result', (r) => {
    if (!r || r.ok !== true) {
      const reason = (r && r.reason) || 'UNKNOWN';
      phone._shutdown(`refused by the service server: ${reason}${r && r.error ? ` (${r.error})` : ''}`, { code: 'JOIN_REFUSED', extra: { reason } });
      return;
    }
    phone.clientId = r.clientId;
    phone.joinResult = r;
    stage = 'waiting for the host\'s offer';
    phone.once('offer', () => { stage = 'negotiating the connection (offer received)'; });
    if (relayOnly) {
      // Queued ahead of every signal, so the first offer already finds the TURN servers in place.
      phone._signals = phone._signals.then(async () => {
        try {
          phone.iceServers = [...phone.iceServers, ...await turnServersFor(server, r.turn, Math.max(1000, timeoutMs / 2))];
        } catch (e) {
          phone._shutdown(e.message, { code: e.code || 'NO_TURN' });
        }
      });
    }
  });
  try {
    return await outcome;
  } catch (e) {
    if (phone.clientId) e.clientId = phone.clientId;
    phone._shutdown(e.message, { code: e.code });
    throw e;
  } finally {
    clearTimeout(timer);
    phone.off('close', onClose);
  }
}

// ---- downloads (download.js) ----
require('./download').install(Phone);
// ---- end downloads ----

Phone.prototype.upload = function upload(srcFile, opts) { return require('./upload').upload(this, srcFile, opts); };

module.exports = { join, Phone };
