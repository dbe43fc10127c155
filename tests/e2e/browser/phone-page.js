'use strict';
// A phone made of nothing but the browser's own WebRTC and the Socket.IO client: it joins a host through the
// service server by pairing code, answers the host's offer, trickles candidates both ways and talks JSON over
// the "p2p" data channel. The test drives it through the DevTools protocol by calling window.browserPhone.
//
// The host always offers; the page only answers. An offer with the DTLS fingerprint of the current connection is
// a renegotiation or ICE restart and is answered on that connection; another fingerprint means the host rebuilt
// its connection, and the page follows it onto a fresh one.
(function () {
  const CHANNEL_LABEL = 'p2p';

  const stats = {
    clientId: null, offers: 0, answers: 0, localCandidates: 0, remoteCandidates: 0,
    remoteCandidatesFailed: 0, channel: 'none', connection: 'none', events: [],
  };
  const received = [];
  const waiters = [];
  let socket = null;
  let pc = null;
  let dc = null;
  let fingerprint = null;
  let answered = false;
  let pendingRemote = []; // host candidates that came before their offer was applied
  let pendingLocal = []; // our candidates that came before our answer was sent
  let signals = Promise.resolve();

  function note(text) {
    stats.events.push(`${Math.round(performance.now())}ms ${text}`);
    if (stats.events.length > 200) stats.events.shift();
    const el = document.getElementById('status');
    if (el) el.textContent = stats.events.slice(-30).join('\n');
  }

  function fingerprintOf(sdp) {
    const m = /^a=fingerprint:(.+)$/m.exec(sdp || '');
    return m ? m[1].trim() : null;
  }

  function sendSignal(signal) {
    if (socket && socket.connected) socket.emit('signal:client→server', { signal });
  }

  function deliver(msg) {
    const i = waiters.findIndex((w) => w.accepts(msg));
    if (i >= 0) waiters.splice(i, 1)[0].resolve(msg);
    else received.push(msg);
  }

  function onChannelMessage(data) {
    let msg;
    if (typeof data === 'string') {
      try { msg = JSON.parse(data); } catch (e) { msg = { text: data }; }
      if (!msg || typeof msg !== 'object' || Array.isArray(msg)) msg = { text: data };
    } else {
      msg = { binary: data.byteLength };
    }
    deliver(msg);
  }

  function newPeerConnection(iceServers) {
    closePeer();
    const conn = new RTCPeerConnection({ iceServers });
    pc = conn;
    answered = false;
    pendingLocal = [];
    conn.onicecandidate = (e) => {
      // No end-of-candidates signal: the host does not expect one.
      if (conn !== pc || !e.candidate || !e.candidate.candidate) return;
      const signal = { type: 'candidate', candidate: { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex } };
      stats.localCandidates += 1;
      // A candidate that reached the host before our answer would find no remote description there.
      if (answered) sendSignal(signal); else pendingLocal.push(signal);
    };
    conn.onconnectionstatechange = () => {
      if (conn !== pc) return;
      stats.connection = conn.connectionState;
      note(`connection ${conn.connectionState}`);
    };
    conn.ondatachannel = (e) => {
      const channel = e.channel;
      if (conn !== pc || channel.label !== CHANNEL_LABEL) return;
      channel.binaryType = 'arraybuffer';
      channel.onopen = () => {
        if (conn !== pc) return;
        dc = channel;
        stats.channel = 'open';
        note('channel open');
        for (const w of waiters.filter((x) => x.channelOpen)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(); }
      };
      channel.onclose = () => {
        if (conn !== pc || dc !== channel) return;
        stats.channel = 'closed';
        note('channel closed');
      };
      channel.onmessage = (m) => { if (conn === pc) onChannelMessage(m.data); };
    };
  }

  function closePeer() {
    const conn = pc;
    const channel = dc;
    pc = null;
    dc = null;
    fingerprint = null;
    try { if (channel) channel.close(); } catch (e) { /* already gone */ }
    try { if (conn) conn.close(); } catch (e) { /* already gone */ }
  }

  async function addCandidate(conn, init) {
    try {
      await conn.addIceCandidate(init);
      stats.remoteCandidates += 1;
    } catch (e) {
      stats.remoteCandidatesFailed += 1;
      note(`candidate rejected: ${e.message}`);
    }
  }

  async function onSignal(signal, iceServers) {
    if (signal.type === 'offer' && typeof signal.sdp === 'string') {
      stats.offers += 1;
      note(`offer ${stats.offers}`);
      const fp = fingerprintOf(signal.sdp);
      if (!pc || fp !== fingerprint) {
        newPeerConnection(iceServers);
        fingerprint = fp;
      }
      const conn = pc;
      await conn.setRemoteDescription({ type: 'offer', sdp: signal.sdp });
      const answer = await conn.createAnswer();
      await conn.setLocalDescription(answer);
      if (conn !== pc) return;
      sendSignal({ type: 'answer', sdp: answer.sdp });
      stats.answers += 1;
      answered = true;
      note('answer sent');
      for (const c of pendingLocal.splice(0)) sendSignal(c);
      for (const c of pendingRemote.splice(0)) await addCandidate(conn, c);
    } else if (signal.type === 'candidate' && signal.candidate && typeof signal.candidate === 'object') {
      const c = signal.candidate;
      if (!c.candidate) return;
      const init = { candidate: String(c.candidate), sdpMid: c.sdpMid, sdpMLineIndex: Number.isInteger(c.sdpMLineIndex) ? c.sdpMLineIndex : 0 };
      if (!pc || !pc.remoteDescription) pendingRemote.push(init);
      else await addCandidate(pc, init);
    }
  }

  // Resolves to {clientId} once the "p2p" channel is open; rejects on a refused join, a lost server or timeout.
  function join(server, pairCode, deviceId, name, activationCode, timeoutMs) {
    return new Promise((resolve, reject) => {
      let done = false;
      const finish = (err, value) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        if (err) reject(err); else resolve(value);
      };
      const timer = setTimeout(() => finish(new Error(`no open channel within ${timeoutMs} ms: ${stats.events.slice(-8).join(' | ')}`)), timeoutMs);
      let iceServers = [];
      socket = io(server, { transports: ['websocket'], reconnection: false, forceNew: true });
      socket.on('connect', () => {
        note('socket connected');
        const payload = { pairCode, deviceId, name };
        if (activationCode) payload.activationCode = activationCode;
        socket.emit('client:join', payload);
      });
      socket.on('connect_error', (e) => finish(new Error(`cannot reach ${server}: ${e.message}`)));
      socket.on('disconnect', (why) => { note(`socket disconnected: ${why}`); finish(new Error(`disconnected from the service server: ${why}`)); });
      socket.on('client:error', (p) => note(`server refused an event: ${JSON.stringify(p)}`));
      socket.on('host:offline', () => finish(new Error('host went offline')));
      socket.on('client:kicked', (p) => finish(new Error(`kicked by the host: ${JSON.stringify(p)}`)));
      socket.on('client:join-result', (r) => {
        if (!r || r.ok !== true) { finish(new Error(`join refused: ${JSON.stringify(r)}`)); return; }
        stats.clientId = r.clientId;
        note(`joined as ${r.clientId}`);
        if (r.turn && r.turn.urls) {
          const urls = Array.isArray(r.turn.urls) ? r.turn.urls : [r.turn.urls];
          iceServers = urls.map((u) => ({ urls: String(u), username: r.turn.username, credential: r.turn.credential }));
        }
      });
      socket.on('signal:server→client', (p) => {
        const signal = p && p.signal;
        if (!signal || typeof signal !== 'object') return;
        // One at a time: a candidate must not overtake the offer it belongs to.
        signals = signals.then(() => onSignal(signal, iceServers)).catch((e) => note(`signal ${signal.type} failed: ${e.message}`));
      });
      waiters.push({ channelOpen: true, accepts: () => false, resolve: () => finish(null, { clientId: stats.clientId }) });
    });
  }

  function send(obj) {
    if (!dc || dc.readyState !== 'open') throw new Error('the "p2p" channel is not open');
    dc.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
  }

  // The next message from the host that `match` accepts (a type name, a predicate, or null for any), or null
  // after timeoutMs.
  function nextMessage(match, timeoutMs) {
    const accepts = typeof match === 'function' ? match : (m) => !match || m.type === match;
    const i = received.findIndex(accepts);
    if (i >= 0) return Promise.resolve(received.splice(i, 1)[0]);
    return new Promise((resolve) => {
      const w = { accepts, resolve: (m) => { clearTimeout(t); resolve(m); } };
      const t = setTimeout(() => { const k = waiters.indexOf(w); if (k >= 0) waiters.splice(k, 1); resolve(null); }, timeoutMs);
      waiters.push(w);
    });
  }

  // The candidate types of the pair ICE selected, as the browser sees it.
  async function selectedPath() {
    if (!pc) return null;
    const reports = [];
    (await pc.getStats()).forEach((r) => reports.push(r));
    const byId = new Map(reports.map((r) => [r.id, r]));
    const transport = reports.find((r) => r.type === 'transport' && r.selectedCandidatePairId);
    const pair = transport ? byId.get(transport.selectedCandidatePairId) : null;
    if (!pair) return null;
    const local = byId.get(pair.localCandidateId) || {};
    const remote = byId.get(pair.remoteCandidateId) || {};
    return { local: local.candidateType, localAddress: local.address, remote: remote.candidateType, remoteAddress: remote.address };
  }

  // Leaves as a phone does: channel, connection, then the service server.
  function leave() {
    closePeer();
    if (socket) { socket.off('disconnect'); socket.disconnect(); }
    stats.channel = 'closed';
    note('left');
  }

  window.browserPhone = { join, send, nextMessage, selectedPath, leave, stats };
  document.addEventListener('DOMContentLoaded', () => note('ready'));
})();
