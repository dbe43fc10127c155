'use strict';
// TURN: time-limited REST credentials (the scheme coturn's use-auth-secret checks) and the local coturn
// that the server starts beside itself.

const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const dgram = require('dgram');
const path = require('path');
const { spawn } = require('child_process');

// username "{expiry in unix seconds}:{name}", credential = Base64(HMAC-SHA1(secret, username)).
function turnCredentials(turn, name, nowMs = Date.now()) {
  const username = `${Math.floor(nowMs / 1000) + turn.ttl}:${name}`;
  const credential = crypto.createHmac('sha1', turn.secret).update(username).digest('base64');
  const out = { urls: [...turn.urls], username, credential };
  if (turn.relayRate !== null) out.relayRate = turn.relayRate;
  return out;
}

function findBinary(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch { /* keep looking */ }
  }
  return null;
}

// coturn listens on both UDP and TCP, so a port is only usable when both are free on loopback.
async function portFree(port) {
  const tcp = await new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
  if (!tcp) return false;
  return new Promise((resolve) => {
    const u = dgram.createSocket('udp4');
    u.once('error', () => { u.close(); resolve(false); });
    u.bind(port, '127.0.0.1', () => u.close(() => resolve(true)));
  });
}

async function freePort() {
  for (let i = 0; i < 20; i++) {
    const port = await new Promise((resolve) => {
      const s = net.createServer();
      s.listen(0, '127.0.0.1', () => {
        const p = s.address().port;
        s.close(() => resolve(p));
      });
    });
    if (await portFree(port)) return port;
  }
  throw new Error('no free port for coturn');
}

// The host asks for STUN at the server's address on 3478, so take that port when nobody else holds it.
async function pickTurnPort(requested) {
  if (requested) return requested;
  return (await portFree(3478)) ? 3478 : freePort();
}

// coturn runs under a small shell guard holding our stdin pipe: if this process dies without cleaning up
// (SIGKILL), the pipe closes and the guard stops coturn, so no relay outlives the server and keeps its port.
const GUARD = [
  'exec 3<&0',
  '"$0" "$@" </dev/null >/dev/null 2>&1 &',
  'c=$!',
  '(read _ <&3; kill $c 2>/dev/null) &',
  'r=$!',
  "trap 'kill $c 2>/dev/null' TERM INT HUP",
  'wait $c; s=$?',
  'kill $c 2>/dev/null && wait $c',
  'kill $r 2>/dev/null',
  'exit $s',
].join('\n');

async function startCoturn({ bin, dataDir, secret, port, log }) {
  const chosen = await pickTurnPort(port);
  const conf = path.join(dataDir, 'turnserver.conf');
  const pidfile = path.join(dataDir, 'turnserver.pid');
  // The secret goes into a private config file rather than onto the command line, where ps would show it.
  fs.writeFileSync(conf, [
    'listening-ip=127.0.0.1',
    'relay-ip=127.0.0.1',
    `listening-port=${chosen}`,
    'use-auth-secret',
    `static-auth-secret=${secret}`,
    'realm=mirohost.local',
    'fingerprint',
    'no-cli',
    'no-tls',
    'no-dtls',
    // Phones and hosts in tests live on loopback only; coturn refuses such peers unless told.
    'allow-loopback-peers',
    'no-multicast-peers',
    'simple-log',
    `log-file=${path.join(dataDir, 'turnserver.log')}`,
    `pidfile=${pidfile}`,
    '',
  ].join('\n'), { mode: 0o600 });
  fs.chmodSync(conf, 0o600); // an older file keeps its mode otherwise
  fs.rmSync(pidfile, { force: true });

  const child = spawn('/bin/sh', ['-c', GUARD, bin, '-c', conf], { stdio: ['pipe', 'ignore', 'ignore'] });
  const handle = {
    port: chosen,
    pid: child.pid,
    pidfile,
    running: true,
    urls: [`turn:127.0.0.1:${chosen}?transport=udp`, `turn:127.0.0.1:${chosen}?transport=tcp`],
    exited: new Promise((resolve) => child.once('exit', resolve).once('error', resolve)),
    // Synchronous so that it also works from process 'exit'.
    kill() {
      if (handle.running) child.kill('SIGTERM');
    },
    async stop() {
      handle.kill();
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
      await handle.exited;
      clearTimeout(timer);
    },
  };
  child.once('exit', (code, signal) => {
    handle.running = false;
    log(`coturn stopped (${signal || `exit ${code}`}; its log: ${path.join(dataDir, 'turnserver.log')})`);
  });
  child.once('error', (err) => {
    handle.running = false;
    log(`coturn could not start: ${err.message}`);
  });
  // Never write to the guard's stdin; it only watches for the pipe closing.
  child.stdin.on('error', () => {});
  return handle;
}

module.exports = { turnCredentials, findBinary, startCoturn };
