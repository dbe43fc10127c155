'use strict';
// The anchor of the data-channel benchmark: a stand-in host on Node's WebRTC stack (@roamhq/wrtc, libwebrtc
// as well) that does what the benchmark asks of the real host, the same way: it registers with the service
// server, offers each joining phone a "p2p" channel (ordered, reliable, sub-protocol "sctp") with the ICE servers
// the real host would use (`--ice`, a JSON list of {urls, username?, credential?}), times offer to channel-open,
// and on the last expected connection carries the transfer (bench/bench_phone.js is the phone):
//   --direction down: sends `--bytes` in pattern messages (bench/pattern.js) of `--message` bytes, waiting while
//                     the channel's bufferedAmount is above `--high`; the phone answers "bench-done" with what it
//                     received and whether every byte matched;
//   --direction up:   asks the phone to send ("bench-go"), checks every message it receives against the pattern,
//                     and answers the phone's "bench-sent" with "bench-bye".
//
//   node bench/anchor_host.js --server URL --bytes N [--direction down|up] [--ice JSON] [--joins K]
//        [--message B] [--high B] [--timeout-s S]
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
const { MAX_MESSAGE, makeMessage, stamp, PatternCheck } = require('./pattern.js');

function parseArgs(argv) {
  const opts = { joins: 1, message: MAX_MESSAGE, high: 2097152, timeoutS: 600, direction: 'down', ice: [] };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${key} needs a value`);
    if (key === '--server') opts.server = value;
    else if (key === '--bytes') opts.bytes = Number(value);
    else if (key === '--direction') opts.direction = value;
    else if (key === '--ice') opts.ice = JSON.parse(value);
    else if (key === '--joins') opts.joins = Number(value);
    else if (key === '--message') opts.message = Number(value);
    else if (key === '--high') opts.high = Number(value);
    else if (key === '--timeout-s') opts.timeoutS = Number(value);
    else throw new Error(`unknown option ${key}`);
  }
  if (!opts.server || !(opts.bytes > 0) || !(opts.joins >= 1) || !(opts.message > 0 && opts.message <= MAX_MESSAGE)
      || !(opts.high >= 0) || !(opts.timeoutS > 0) || !['down', 'up'].includes(opts.direction) || !Array.isArray(opts.ice)) {
    throw new Error('usage: anchor_host.js --server URL --bytes N [--direction down|up] [--ice JSON] [--joins K] '
      + `[--message B (≤ ${MAX_MESSAGE})] [--high B] [--timeout-s S]`);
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
    const chunk = makeMessage(opts.message);
    const cpu0 = process.cpuUsage();
    s.cpu0 = cpu0;
    s.sendStart = performance.now();
    let sent = 0;
    for (let index = 0; sent < opts.bytes;) {
      if (s.dc.readyState !== 'open') throw new Error(`channel closed after ${sent} bytes`);
      if (Date.now() > deadline) throw new Error(`time limit reached after ${sent} bytes`);
      if (s.dc.bufferedAmount > opts.high) {
        await sleep(1);
        continue;
      }
      const n = Math.min(opts.message, opts.bytes - sent);
      const piece = n === chunk.length ? chunk : chunk.subarray(0, n);
      stamp(piece, index++);
      s.dc.send(piece);
      sent += n;
    }
    s.sendEnd = performance.now();
  };

  const offer = async (clientId) => {
    const joinedAt = performance.now();
    const pc = new RTCPeerConnection({ iceServers: opts.ice });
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
      if (s.index !== opts.joins) return;
      if (opts.direction === 'down') {
        sendAll(s).catch(fail);
        return;
      }
      // Receiving: the window runs from asking the phone to send to the last byte's arrival.
      s.check = new PatternCheck();
      s.cpu0 = process.cpuUsage();
      s.sendStart = performance.now();
      dc.send(JSON.stringify({ type: 'bench-go' }));
    };
    dc.onmessage = (m) => {
      if (typeof m.data !== 'string') {
        if (!s.check || s.receivedAt) return;
        s.check.add(Buffer.from(m.data));
        if (s.check.bytes >= opts.bytes) {
          s.receivedAt = performance.now();
          s.cpuAtReceived = process.cpuUsage(s.cpu0);
        }
        return;
      }
      let msg;
      try { msg = JSON.parse(m.data); } catch { return; }
      const result = (bytes, content, atMs, cpu) => ({
        bytes,
        content,
        seconds: (atMs - s.sendStart) / 1000,
        mbPerS: bytes / ((atMs - s.sendStart) / 1000) / 1e6,
        cpuS: (cpu.user + cpu.system) / 1e6,
        maxRssKiB: process.resourceUsage().maxRSS,
        openMs,
        openMedianMs: median(openMs),
        phone: msg,
      });
      if (msg.type === 'bench-done' && opts.direction === 'down') {
        const { bytes, messages, badMessages, firstBad } = msg;
        finish(result(bytes, { messages, badMessages, firstBad }, performance.now(), process.cpuUsage(s.cpu0)));
      } else if (msg.type === 'bench-sent' && opts.direction === 'up') {
        dc.send(JSON.stringify({ type: 'bench-bye' }));
        if (!s.receivedAt) {
          fail(new Error(`the phone sent ${msg.bytes} bytes, ${s.check ? s.check.bytes : 0} arrived`));
          return;
        }
        finish(result(s.check.bytes, s.check.report(), s.receivedAt, s.cpuAtReceived));
      }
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
  // Lets the last message to the phone ("bench-bye") leave before the connection closes.
  await sleep(200);
  for (const id of [...sessions.keys()]) closeSession(id);
  socket.removeAllListeners('disconnect');
  socket.disconnect();
}

require('./script_main').runScript('anchor_host', parseArgs, main);
