'use strict';
// The anchor of the data-channel benchmark: a stand-in host on Node's WebRTC stack (@roamhq/wrtc, libwebrtc
// as well) that does what the benchmark asks of the real host, the same way: it registers with the service
// server, offers each joining phone a "p2p" channel (ordered, reliable, sub-protocol "sctp"), times offer to
// channel-open, and on the last expected connection sends `--bytes` in messages of `--message` bytes, waiting
// while the channel's bufferedAmount is above `--high`. The phone (bench/phone_sink.js) answers "bench-done".
//
//   node bench/anchor_host.js --server URL --bytes N [--joins K] [--message B] [--high B] [--timeout-s S]
//
// Standard output: "PAIR <code>" once registered, then "RESULT <json>". Exit 0 on success, 1 on failure or
// time-out, 2 on bad arguments.

const crypto = require('node:crypto');
const path = require('node:path');
const { createRequire } = require('node:module');

// The phone simulator's installed packages; bench/ has none of its own.
const simRequire = createRequire(path.join(__dirname, '..', 'tools', 'phone-sim', 'phone.js'));
const { RTCPeerConnection } = simRequire('@roamhq/wrtc');
const { io } = simRequire('socket.io-client');

function parseArgs(argv) {
  const opts = { joins: 1, message: 262144, high: 2097152, timeoutS: 600 };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${key} needs a value`);
    if (key === '--server') opts.server = value;
    else if (key === '--bytes') opts.bytes = Number(value);
    else if (key === '--joins') opts.joins = Number(value);
    else if (key === '--message') opts.message = Number(value);
    else if (key === '--high') opts.high = Number(value);
    else if (key === '--timeout-s') opts.timeoutS = Number(value);
    else throw new Error(`unknown option ${key}`);
  }
  if (!opts.server || !(opts.bytes > 0) || !(opts.joins >= 1) || !(opts.message > 0) || !(opts.high >= 0) || !(opts.timeoutS > 0)) {
    throw new Error('usage: anchor_host.js --server URL --bytes N [--joins K] [--message B] [--high B] [--timeout-s S]');
  }
  return opts;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : null;
}

async function main(opts) {
  const deadline = Date.now() + opts.timeoutS * 1000;
  const socket = io(opts.server, { transports: ['websocket'], reconnection: false, forceNew: true });
  const signal = (to, sig) => socket.emit('signal:host→client', { signal: sig, to });
  const sessions = new Map();
  const openMs = [];
  let joinsSeen = 0;
  let finish;
  let fail;
  const finished = new Promise((resolve, reject) => { finish = resolve; fail = reject; });

  const closeSession = (clientId) => {
    const s = sessions.get(clientId);
    if (!s) return;
    sessions.delete(clientId);
    s.pc.onicecandidate = null;
    try { s.dc.close(); } catch { /* already closed */ }
    try { s.pc.close(); } catch { /* already closed */ }
  };

  // Sends as fast as the channel takes it; bufferedAmount is polled because @roamhq/wrtc has no
  // bufferedamountlow event. A 1 ms poll loses nothing: 2 MiB takes tens of milliseconds to drain.
  const sendAll = async (s) => {
    const chunk = Buffer.alloc(opts.message);
    for (let i = 0; i < chunk.length; i++) chunk[i] = i & 0xff;
    const cpu0 = process.cpuUsage();
    s.cpu0 = cpu0;
    s.sendStart = performance.now();
    let sent = 0;
    while (sent < opts.bytes) {
      if (s.dc.readyState !== 'open') throw new Error(`channel closed after ${sent} bytes`);
      if (Date.now() > deadline) throw new Error(`time limit reached after ${sent} bytes`);
      if (s.dc.bufferedAmount > opts.high) {
        await sleep(1);
        continue;
      }
      const n = Math.min(opts.message, opts.bytes - sent);
      s.dc.send(n === chunk.length ? chunk : chunk.subarray(0, n));
      sent += n;
    }
    s.sendEnd = performance.now();
  };

  const offer = async (clientId) => {
    const joinedAt = performance.now();
    const pc = new RTCPeerConnection({ iceServers: [] });
    const dc = pc.createDataChannel('p2p', { ordered: true, protocol: 'sctp' });
    dc.binaryType = 'arraybuffer';
    const s = { clientId, pc, dc, pending: [], index: ++joinsSeen };
    sessions.set(clientId, s);
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate) {
        signal(clientId, { type: 'candidate', candidate: { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex } });
      }
    };
    dc.onopen = () => {
      openMs.push(performance.now() - joinedAt);
      if (s.index === opts.joins) sendAll(s).catch(fail);
    };
    dc.onmessage = (m) => {
      if (typeof m.data !== 'string') return;
      let msg;
      try { msg = JSON.parse(m.data); } catch { return; }
      if (msg.type !== 'bench-done') return;
      const cpu = process.cpuUsage(s.cpu0);
      const seconds = (performance.now() - s.sendStart) / 1000;
      finish({
        bytes: msg.bytes,
        seconds,
        mbPerS: msg.bytes / seconds / 1e6,
        cpuS: (cpu.user + cpu.system) / 1e6,
        maxRssKiB: process.resourceUsage().maxRSS,
        openMs,
        openMedianMs: median(openMs),
        phone: msg,
      });
    };
    const description = await pc.createOffer();
    await pc.setLocalDescription(description);
    signal(clientId, { type: 'offer', sdp: description.sdp });
  };

  socket.on('host:client-joined', (p) => {
    const clientId = p && p.clientInfo && p.clientInfo.id;
    if (clientId) offer(clientId).catch(fail);
  });
  socket.on('signal:server→host', async ({ signal: sig, from }) => {
    const s = sessions.get(from);
    if (!s || !sig) return;
    try {
      if (sig.type === 'answer') {
        await s.pc.setRemoteDescription({ type: 'answer', sdp: sig.sdp });
        for (const c of s.pending.splice(0)) await s.pc.addIceCandidate(c).catch(() => {});
      } else if (sig.type === 'candidate' && sig.candidate) {
        if (!s.pc.remoteDescription) s.pending.push(sig.candidate);
        else await s.pc.addIceCandidate(sig.candidate).catch(() => {});
      }
    } catch (e) {
      fail(e);
    }
  });
  socket.on('peer:disconnected', (p) => { if (p && p.clientId) closeSession(p.clientId); });
  socket.on('disconnect', (why) => fail(new Error(`service server connection lost: ${why}`)));
  socket.on('connect_error', (e) => fail(new Error(`cannot reach ${opts.server}: ${e.message}`)));
  socket.once('host:registered', (p) => process.stdout.write(`PAIR ${p.pairCode}\n`));
  socket.emit('host:register', {
    deviceId: `bench-anchor-${crypto.randomBytes(4).toString('hex')}`,
    hostToken: crypto.randomBytes(8).toString('hex'),
    deviceName: 'bench anchor',
    version: '1.2',
    activationCodes: [],
  });

  const result = await finished;
  process.stdout.write(`RESULT ${JSON.stringify(result)}\n`);
  for (const id of [...sessions.keys()]) closeSession(id);
  socket.removeAllListeners('disconnect');
  socket.disconnect();
}

require('./script_main').runScript('anchor_host', parseArgs, main);
