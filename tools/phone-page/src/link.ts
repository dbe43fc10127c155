// The page's connection to a host: joins through the service server by pairing code, answers the host's offers
// with the browser's own WebRTC and carries JSON control messages and binary file bytes over the "p2p" channel.
//
// The host always offers; the page only answers. An offer with the DTLS fingerprint of the current connection is
// a renegotiation or ICE restart and is answered on that connection, so the channel survives it; another
// fingerprint means the host rebuilt its connection, and the page follows it onto a fresh one.
import { io, Socket } from 'socket.io-client';

const CHANNEL_LABEL = 'p2p';
const MAX_PENDING_CANDIDATES = 256;

export type Message = Record<string, unknown> & { type?: string };

export interface JoinOptions {
  server: string;
  pairCode: string;
  deviceId: string;
  name: string;
  activationCode?: string;
  shareToken?: string;
  timeoutMs?: number;
}

export class LinkError extends Error {
  constructor(readonly code: string, message: string) { super(message); }
}

function fingerprintOf(sdp: string): string | null {
  const m = /^a=fingerprint:(.+)$/m.exec(sdp);
  return m ? m[1].trim() : null;
}
function ufragOfSdp(sdp: string): string | null {
  const m = /^a=ice-ufrag:(\S+)/m.exec(sdp);
  return m ? m[1] : null;
}
function ufragOfCandidate(line: string): string | null {
  const m = / ufrag (\S+)/.exec(line);
  return m ? m[1] : null;
}

type Waiter = { accepts: (m: Message) => boolean; resolve: (m: Message) => void; reject: (e: Error) => void };

export class Link {
  clientId = '';
  closed = false;
  closeReason = '';
  onMessage: (m: Message) => void = () => {};
  onBinary: (data: ArrayBuffer) => void = () => {};
  onClose: (reason: string, code: string) => void = () => {};
  onState: (text: string) => void = () => {};

  private socket: Socket | null = null;
  private pc: RTCPeerConnection | null = null;
  private dc: RTCDataChannel | null = null;
  private iceServers: RTCIceServer[] = [];
  private fingerprint: string | null = null;
  private remoteUfrag: string | null = null;
  private pendingRemote: RTCIceCandidateInit[] = [];
  private pendingLocal: object[] = [];
  private answered = false;
  private signals: Promise<void> = Promise.resolve();
  private waiters = new Set<Waiter>();
  private channelOpened: (() => void) | null = null;

  get open(): boolean { return !!this.dc && this.dc.readyState === 'open'; }
  get bufferedAmount(): number { return this.dc ? this.dc.bufferedAmount : 0; }

  // Resolves once the "p2p" channel is open; rejects on a refused join, a lost server or after the timeout.
  join(o: JoinOptions): Promise<void> {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => this.shutdown('连接超时，请检查电脑是否在线', 'JOIN_TIMEOUT'), o.timeoutMs ?? 30000);
      const onClose = this.onClose;
      this.onClose = (reason, code) => { clearTimeout(timer); this.onClose = onClose; reject(new LinkError(code, reason)); onClose(reason, code); };
      this.channelOpened = () => { clearTimeout(timer); this.onClose = onClose; resolve(); };

      const socket = io(o.server, { transports: ['websocket'], reconnection: false, forceNew: true });
      this.socket = socket;
      socket.on('connect', () => {
        this.onState('正在加入电脑…');
        const payload: Record<string, string> = { pairCode: o.pairCode, deviceId: o.deviceId, name: o.name };
        if (o.activationCode) payload.activationCode = o.activationCode;
        if (o.shareToken) payload.shareToken = o.shareToken;
        socket.emit('client:join', payload);
      });
      socket.on('connect_error', () => this.shutdown('无法连接服务器，请检查网络', 'CONNECT_FAILED'));
      socket.on('disconnect', () => this.shutdown('与服务器的连接已断开', 'DISCONNECTED'));
      socket.on('host:offline', () => this.shutdown('电脑已离线', 'HOST_OFFLINE'));
      // A permanent kick is a removal (or a refused admission): this device id will not be let in again.
      socket.on('client:kicked', (p: { permanent?: unknown }) =>
        (p && p.permanent === true ? this.shutdown('已被电脑移除', 'REMOVED') : this.shutdown('已被电脑断开', 'KICKED')));
      socket.on('client:join-result', (r: { ok?: unknown; clientId?: string; reason?: string; error?: string; turn?: { urls: string | string[]; username: string; credential: string } }) => {
        if (!r || r.ok !== true) {
          this.shutdown(joinRefusalText(r && r.reason, r && r.error), (r && r.reason) || 'JOIN_REFUSED');
          return;
        }
        this.clientId = String(r.clientId || '');
        this.onState('等待电脑建立连接…');
        if (r.turn && r.turn.urls) {
          const urls = Array.isArray(r.turn.urls) ? r.turn.urls : [r.turn.urls];
          this.iceServers = urls.map((u) => ({ urls: String(u), username: r.turn!.username, credential: r.turn!.credential }));
        }
      });
      socket.on('signal:server→client', (p: { signal?: unknown }) => {
        const signal = p && p.signal;
        if (!signal || typeof signal !== 'object') return;
        // One at a time: a candidate must not overtake the offer it belongs to.
        this.signals = this.signals.then(() => this.onSignal(signal as Record<string, unknown>)).catch(() => {});
      });
    });
  }

  send(obj: object): void {
    if (!this.dc || this.dc.readyState !== 'open') throw new LinkError('NOT_OPEN', '连接已断开');
    this.dc.send(JSON.stringify(obj));
  }

  sendBinary(data: ArrayBuffer): void {
    if (!this.dc || this.dc.readyState !== 'open') throw new LinkError('NOT_OPEN', '连接已断开');
    this.dc.send(data);
  }

  // Waits until the channel's queue is at most `low` bytes.
  drain(low: number): Promise<void> {
    const dc = this.dc;
    if (!dc || dc.bufferedAmount <= low) return Promise.resolve();
    return new Promise((resolve) => {
      dc.bufferedAmountLowThreshold = low;
      const done = () => { dc.removeEventListener('bufferedamountlow', done); dc.removeEventListener('close', done); resolve(); };
      dc.addEventListener('bufferedamountlow', done);
      dc.addEventListener('close', done);
    });
  }

  // The next message `accepts` takes that arrives after the call, or a rejection after `timeoutMs` or on close.
  waitFor(accepts: (m: Message) => boolean, timeoutMs = 15000): Promise<Message> {
    if (this.closed) return Promise.reject(new LinkError('CLOSED', this.closeReason));
    return new Promise((resolve, reject) => {
      const w: Waiter = {
        accepts,
        resolve: (m) => { clearTimeout(t); this.waiters.delete(w); resolve(m); },
        reject: (e) => { clearTimeout(t); this.waiters.delete(w); reject(e); },
      };
      const t = setTimeout(() => w.reject(new LinkError('TIMEOUT', '电脑没有回应，请稍后重试')), timeoutMs);
      this.waiters.add(w);
    });
  }

  // Sends a request and resolves to its first reply of `replyType` (matching `match` when given).
  request(obj: Message, replyType: string, match?: (m: Message) => boolean, timeoutMs?: number): Promise<Message> {
    const reply = this.waitFor((m) => m.type === replyType && (!match || match(m)), timeoutMs);
    try { this.send(obj); } catch (e) { reply.catch(() => {}); return Promise.reject(e); }
    return reply;
  }

  // Runs `send` and resolves to the first reply whose type is one of `types`.
  waitForAny(types: string[], send: () => void, timeoutMs?: number): Promise<Message> {
    const reply = this.waitFor((m) => types.includes(String(m.type)), timeoutMs);
    try { send(); } catch (e) { reply.catch(() => {}); return Promise.reject(e); }
    return reply;
  }

  close(): void { this.shutdown('已断开', 'CLOSED'); }

  private async onSignal(signal: Record<string, unknown>): Promise<void> {
    if (this.closed) return;
    if (signal.type === 'offer' && typeof signal.sdp === 'string') {
      await this.answer(signal.sdp);
    } else if (signal.type === 'candidate' && signal.candidate && typeof signal.candidate === 'object') {
      const c = signal.candidate as Record<string, unknown>;
      if (!c.candidate) return;
      const init: RTCIceCandidateInit = {
        candidate: String(c.candidate),
        sdpMid: typeof c.sdpMid === 'string' ? c.sdpMid : null,
        sdpMLineIndex: Number.isInteger(c.sdpMLineIndex) ? (c.sdpMLineIndex as number) : 0,
      };
      // A candidate of the host's next offer may come before that offer: it waits for it.
      const ufrag = ufragOfCandidate(init.candidate!);
      if (!this.pc || !this.pc.remoteDescription || (ufrag && ufrag !== this.remoteUfrag)) {
        if (this.pendingRemote.length < MAX_PENDING_CANDIDATES) this.pendingRemote.push(init);
      } else {
        await this.pc.addIceCandidate(init).catch(() => {});
      }
    }
  }

  private async answer(sdp: string): Promise<void> {
    const fp = fingerprintOf(sdp);
    if (!this.pc || fp !== this.fingerprint) {
      this.newPeerConnection();
      this.fingerprint = fp;
    }
    const pc = this.pc!;
    await pc.setRemoteDescription({ type: 'offer', sdp });
    this.remoteUfrag = ufragOfSdp(sdp);
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    if (pc !== this.pc || this.closed) return;
    this.sendSignal({ type: 'answer', sdp: answer.sdp });
    this.answered = true;
    for (const c of this.pendingLocal.splice(0)) this.sendSignal(c);
    for (const c of this.pendingRemote.splice(0)) {
      const ufrag = ufragOfCandidate(c.candidate || '');
      if (!ufrag || ufrag === this.remoteUfrag) await pc.addIceCandidate(c).catch(() => {});
    }
  }

  private newPeerConnection(): void {
    this.closePeer();
    const pc = new RTCPeerConnection({ iceServers: this.iceServers });
    this.pc = pc;
    this.answered = false;
    this.pendingLocal = [];
    pc.onicecandidate = (e) => {
      // No end-of-candidates signal: the host does not expect one.
      if (pc !== this.pc || !e.candidate || !e.candidate.candidate) return;
      const signal = { type: 'candidate', candidate: { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex } };
      // A candidate that reached the host before our answer would find no remote description there.
      if (this.answered) this.sendSignal(signal); else this.pendingLocal.push(signal);
    };
    pc.ondatachannel = (e) => {
      const dc = e.channel;
      if (pc !== this.pc || dc.label !== CHANNEL_LABEL) return;
      dc.binaryType = 'arraybuffer';
      dc.onopen = () => {
        if (pc !== this.pc) return;
        this.dc = dc;
        const opened = this.channelOpened;
        this.channelOpened = null;
        if (opened) opened();
      };
      dc.onmessage = (m) => { if (pc === this.pc) this.dispatch(m.data); };
      dc.onclose = () => {
        if (pc === this.pc && this.dc === dc) this.shutdown('与电脑的连接已断开', 'CHANNEL_CLOSED');
      };
    };
  }

  private dispatch(data: unknown): void {
    if (typeof data !== 'string') {
      if (data instanceof ArrayBuffer) this.onBinary(data);
      return;
    }
    let msg: Message;
    try {
      const v = JSON.parse(data);
      if (!v || typeof v !== 'object' || Array.isArray(v)) return;
      msg = v;
    } catch { return; }
    for (const w of this.waiters) if (w.accepts(msg)) { w.resolve(msg); break; }
    this.onMessage(msg);
  }

  private sendSignal(signal: object): void {
    if (this.socket && this.socket.connected) this.socket.emit('signal:client→server', { signal });
  }

  private closePeer(): void {
    const { pc, dc } = this;
    this.pc = null;
    this.dc = null;
    this.fingerprint = null;
    try { if (dc) dc.close(); } catch { /* already gone */ }
    try { if (pc) pc.close(); } catch { /* already gone */ }
  }

  private shutdown(reason: string, code: string): void {
    if (this.closed) return;
    this.closed = true;
    this.closeReason = reason;
    this.closePeer();
    if (this.socket) { this.socket.off('disconnect'); this.socket.disconnect(); }
    const err = new LinkError(code, reason);
    for (const w of [...this.waiters]) w.reject(err);
    this.onClose(reason, code);
  }
}

function joinRefusalText(reason?: string, error?: string): string {
  switch (reason) {
    case 'PAIR_CODE_UNKNOWN': return '配对码不存在，请核对电脑上显示的配对码';
    case 'HOST_OFFLINE': return '电脑不在线';
    case 'MAINTENANCE': return error ? `服务器维护中：${error}` : '服务器维护中';
    default: return error || '加入失败';
  }
}
