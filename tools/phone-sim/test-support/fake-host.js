'use strict';
// A stand-in for the desktop host, just enough to exercise the phone simulator: it registers with the service
// server, offers a peer connection with the "p2p" channel to each joining phone, handles the phone's answers
// and candidates, and echoes control messages. Tests drive the rest (ICE restart, rebuild, kick, binary sends)
// through its methods and watch what happened through its inbox.
//
// Inbox events, each with `clientId`: joined {info}, answer {sdp}, candidate {candidate}, channel-open,
// channel-close, message {msg} (JSON text), text {text} (other text), binary {data}, peer-disconnected.

const crypto = require('node:crypto');
const { RTCPeerConnection } = require('@roamhq/wrtc');
const { io } = require('socket.io-client');
const { Inbox, withTimeout, WAIT_MS } = require('./helpers');

class FakeHost {
  constructor(serverUrl) {
    this.serverUrl = serverUrl;
    this.inbox = new Inbox();
    this.sessions = new Map();
    this.deviceId = `fake-pc-${crypto.randomBytes(4).toString('hex')}`;
    this.autoOffer = true;
    this.candidatesFirst = false;
  }

  static async start(serverUrl) {
    const host = new FakeHost(serverUrl);
    await host._register();
    return host;
  }

  async _register() {
    this.socket = io(this.serverUrl, { transports: ['websocket'], reconnection: false, forceNew: true });
    this.socket.on('host:client-joined', (p) => {
      const clientId = p.clientInfo.id;
      this.inbox.push('joined', { clientId, info: p.clientInfo });
      if (this.autoOffer) this.offer(clientId).catch((e) => this.inbox.push('error', { clientId, error: e }));
    });
    this.socket.on('signal:server→host', ({ signal, from }) => this._onSignal(from, signal));
    this.socket.on('peer:disconnected', (p) => this.inbox.push('peer-disconnected', p));
    const registered = new Promise((resolve) => this.socket.once('host:registered', resolve));
    this.socket.emit('host:register', {
      deviceId: this.deviceId, hostToken: crypto.randomBytes(8).toString('hex'), deviceName: 'fake host', version: '1.2', activationCodes: [],
    });
    this.pairCode = (await withTimeout(registered, WAIT_MS, 'host:registered')).pairCode;
  }

  _signal(clientId, signal) {
    this.socket.emit('signal:host→client', { signal, to: clientId });
  }

  // A fresh peer connection and channel for the phone, replacing any it had (as a host rebuilding a session).
  // With `candidatesFirst` every local candidate is signalled before the offer, as a host may do when its
  // candidate events overtake the offer; the phone then has to hold them until the offer arrives.
  async offer(clientId, { candidatesFirst = this.candidatesFirst } = {}) {
    this._closeSession(clientId);
    const pc = new RTCPeerConnection({ iceServers: [] });
    const s = { clientId, pc, dc: null, pending: [], offers: 0, candidatesSent: 0 };
    this.sessions.set(clientId, s);
    pc.onicecandidate = (e) => {
      if (s.pc === pc && e.candidate && e.candidate.candidate) {
        s.candidatesSent += 1;
        this._signal(clientId, { type: 'candidate', candidate: { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex } });
      }
    };
    const dc = pc.createDataChannel('p2p', { ordered: true, protocol: 'sctp' });
    dc.binaryType = 'arraybuffer';
    s.dc = dc;
    dc.onopen = () => { if (s.pc === pc) this.inbox.push('channel-open', { clientId }); };
    dc.onclose = () => { if (s.pc === pc) this.inbox.push('channel-close', { clientId }); };
    dc.onmessage = (m) => { if (s.pc === pc) this._onMessage(s, m.data); };
    if (candidatesFirst) {
      const offer = await pc.createOffer();
      const gathered = new Promise((resolve) => { pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); }; });
      await pc.setLocalDescription(offer);
      await withTimeout(gathered, WAIT_MS, 'candidate gathering');
      s.offers += 1;
      this._signal(clientId, { type: 'offer', sdp: offer.sdp });
    } else {
      await this._sendOffer(s, {});
    }
    return s;
  }

  async _sendOffer(s, options) {
    const offer = await s.pc.createOffer(options);
    await s.pc.setLocalDescription(offer);
    s.offers += 1;
    this._signal(s.clientId, { type: 'offer', sdp: offer.sdp });
  }

  // ICE restart on the live connection; the channel is meant to survive it.
  async restartIce(clientId) {
    const s = this.sessions.get(clientId);
    s.pc.restartIce();
    await this._sendOffer(s, { iceRestart: true });
  }

  async _onSignal(clientId, signal) {
    const s = this.sessions.get(clientId);
    if (!s || !signal) return;
    if (signal.type === 'answer') {
      this.inbox.push('answer', { clientId, sdp: signal.sdp });
      if (s.pc.signalingState !== 'have-local-offer') return;
      await s.pc.setRemoteDescription({ type: 'answer', sdp: signal.sdp });
      for (const c of s.pending.splice(0)) await s.pc.addIceCandidate(c).catch(() => {});
    } else if (signal.type === 'candidate' && signal.candidate) {
      this.inbox.push('candidate', { clientId, candidate: signal.candidate });
      if (!s.pc.remoteDescription) s.pending.push(signal.candidate);
      else await s.pc.addIceCandidate(signal.candidate).catch(() => {});
    }
  }

  // Text is echoed as {type: "echo", requestId, got}; {type: "send-binary", sizes: [n, …]} makes the host send
  // binary messages of those sizes, filled with a counting byte pattern, so a phone driven only through
  // control messages (the CLI) can be sent binary data.
  _onMessage(s, data) {
    if (typeof data !== 'string') {
      this.inbox.push('binary', { clientId: s.clientId, data: Buffer.from(data) });
      return;
    }
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      this.inbox.push('text', { clientId: s.clientId, text: data });
      return;
    }
    this.inbox.push('message', { clientId: s.clientId, msg });
    if (msg.type === 'recv-stats') return;
    if (msg.type === 'send-binary') {
      for (const n of msg.sizes) this.sendBinary(s.clientId, pattern(n));
      return;
    }
    this.sendJson(s.clientId, { type: 'echo', requestId: msg.requestId, got: msg });
  }

  sendJson(clientId, obj) {
    this.sessions.get(clientId).dc.send(JSON.stringify(obj));
  }

  sendBinary(clientId, buffer) {
    this.sessions.get(clientId).dc.send(buffer);
  }

  kick(clientId, permanent) {
    this.socket.emit('admin:kick', { clientId, permanent });
  }

  _closeSession(clientId) {
    const s = this.sessions.get(clientId);
    if (!s) return;
    this.sessions.delete(clientId);
    s.pc.onicecandidate = null;
    try { s.dc.close(); } catch { /* already closed */ }
    try { s.pc.close(); } catch { /* already closed */ }
  }

  close() {
    for (const id of [...this.sessions.keys()]) this._closeSession(id);
    this.socket.disconnect();
  }
}

function pattern(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = i & 0xff;
  return b;
}

module.exports = { FakeHost, pattern };
