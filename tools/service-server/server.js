#!/usr/bin/env node
'use strict';
// Development service server: signalling for hosts and phones, TURN credentials (with a local coturn),
// share sync, log upload, update check, upgrade packages and an admin API. See README.md.

const fs = require('fs');
const path = require('path');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const { Server } = require('socket.io');
const { openStore } = require('./lib/store');
const { Service } = require('./lib/service');
const { createRequestHandler, mergeUpdate } = require('./lib/http-api');
const { findBinary, startCoturn } = require('./lib/turn');
const { isObject } = require('./lib/util');
const { createPhonePage } = require('./lib/phone-page');
const { createFakeDouban } = require('./lib/fake-douban');
const { tlsFiles } = require('./lib/config');

const USAGE = `usage: node server.js [options]
  --port N             listen port (default 3000; 0 = any free port)
  --host ADDR          listen address (default 127.0.0.1)
  --data DIR           state folder (default tools/service-server/.data)
  --no-turn            no TURN at all: coturn is not started, joins carry no turn, /api/turn answers 503
  --turn-url URL       use this TURN server instead of starting coturn (repeatable)
  --turn-port N        coturn's port (default 3478 when free, else any free port)
  --turn-secret S      shared TURN secret (default: $MIROHOST_TURN_SECRET, else random per start)
  --turn-ttl SECONDS   lifetime of TURN credentials (default 86400)
  --relay-rate N|none  relayRate handed out with TURN credentials, bytes/s, 0 = unlimited (default 0)
  --direct-rate N|none directRate handed to hosts on each join (default 1)
  --code-used-first    report a join's code as used before the join itself, as a busy server may
  --packages DIR       folder served under /packages/ (default DATA/packages)
  --update FILE        JSON with the initial update answer {latest, url, notes, md5, urgent, force}
  --admin-token T      the admin API (/dev/...) answers any address that sends "Authorization: Bearer T"
                       (default: $MIROHOST_ADMIN_TOKEN; without one it answers this machine only)
  --max-failed-joins N joins naming an unknown pairing code one address gets per 10 minutes (default 20; 0 = no limit)
  --max-code-joins N   joins with an unknown activation code or share token one host gets per 10 minutes
                       (default 30; 0 = no limit)
  --trust-proxy ADDR   a reverse proxy's address: its X-Forwarded-For names the client (repeatable)
  --redis URL          keep the state in Redis (redis://[:password@]host:port[/db]) instead of DATA/state.json, and
                       share hosts, phones and signalling with every other server process given the same URL`;

function parseArgs(argv) {
  const o = { port: 3000, host: '127.0.0.1', data: path.join(__dirname, '.data'), noTurn: false, turnUrls: [], turnPort: 0,
    turnSecret: process.env.MIROHOST_TURN_SECRET || '', turnTtl: 86400, relayRate: 0, directRate: 1, packages: '', update: '', codeUsedFirst: false,
    adminToken: process.env.MIROHOST_ADMIN_TOKEN || '', maxFailedJoins: 20, maxCodeJoins: 30, trustProxies: [], redis: '' };
  const num = (name, v, { min = 0, integer = false } = {}) => {
    const n = Number(v);
    if (v === undefined || v === '' || !Number.isFinite(n) || n < min || (integer && !Number.isInteger(n))) throw new Error(`${name} needs a number`);
    return n;
  };
  const rate = (name, v) => (v === 'none' ? null : num(name, v));
  for (let i = 0; i < argv.length; i++) {
    let [flag, value] = argv[i].split(/=(.*)/s);
    const takes = () => {
      const v = value !== undefined ? value : argv[++i];
      if (v === undefined) throw new Error(`${flag} needs a value`);
      return v;
    };
    switch (flag) {
      case '--port': o.port = num(flag, takes(), { integer: true }); break;
      case '--host': o.host = takes(); break;
      case '--data': o.data = takes(); break;
      case '--no-turn': o.noTurn = true; break;
      case '--turn-url': o.turnUrls.push(takes()); break;
      case '--turn-port': o.turnPort = num(flag, takes(), { min: 1, integer: true }); break;
      case '--turn-secret': o.turnSecret = takes(); break;
      case '--turn-ttl': o.turnTtl = num(flag, takes(), { min: 1, integer: true }); break;
      case '--relay-rate': o.relayRate = rate(flag, takes()); break;
      case '--direct-rate': o.directRate = rate(flag, takes()); break;
      case '--code-used-first': o.codeUsedFirst = true; break;
      case '--admin-token': o.adminToken = takes(); break;
      case '--max-failed-joins': o.maxFailedJoins = num(flag, takes(), { integer: true }); break;
      case '--max-code-joins': o.maxCodeJoins = num(flag, takes(), { integer: true }); break;
      case '--trust-proxy': o.trustProxies.push(takes()); break;
      case '--redis': o.redis = redisUrl(flag, takes()); break;
      case '--packages': o.packages = takes(); break;
      case '--update': o.update = takes(); break;
      case '--help': case '-h': console.log(USAGE); process.exit(0); break;
      default: throw new Error(`unknown option ${argv[i]}`);
    }
  }
  return o;
}

// A redis:// or rediss:// URL, checked here so a typo is refused at start rather than retried for ever.
function redisUrl(name, v) {
  let u;
  try { u = new URL(v); } catch { throw new Error(`${name} needs a URL like redis://127.0.0.1:6379: ${v}`); }
  if (u.protocol !== 'redis:' && u.protocol !== 'rediss:') throw new Error(`${name} must start with redis:// or rediss://: ${v}`);
  if (!u.hostname) throw new Error(`${name} names no host: ${v}`);
  return v;
}

function makeLog() {
  return (msg) => console.log(`${new Date().toISOString().slice(11, 23)} ${msg}`);
}

async function startServer(o, log = makeLog()) {
  const dataDir = path.resolve(o.data);
  fs.mkdirSync(dataDir, { recursive: true });
  // Without Redis one process keeps everything in DATA/state.json; with it, every process shares Redis's state.
  const store = await openStore({ dataDir, redis: o.redis, log });

  const initialUpdate = o.update ? JSON.parse(fs.readFileSync(o.update, 'utf8')) : (o.initialUpdate || {});
  if (!isObject(initialUpdate)) throw new Error(`${o.update} must hold a JSON object`);
  const config = {
    maintenance: { enabled: false, message: '' },
    versionBlock: null,
    update: mergeUpdate({ latest: '1.2', url: null, notes: '', md5: undefined, urgent: false, force: false }, initialUpdate),
    directRate: o.directRate,
    codeUsedFirst: o.codeUsedFirst,
    packagesDir: path.resolve(o.packages || path.join(dataDir, 'packages')),
    turn: null,
    adminToken: o.adminToken,
    joinLimits: { failedPerAddress: o.maxFailedJoins, codeJoinsPerPair: o.maxCodeJoins },
    trustedProxies: o.trustProxies,
    production: !!o.production,
    clustered: !!o.redis,
  };

  let coturn = null;
  // An installed service never starts a coturn of its own: the one beside it on loopback would be useless to phones.
  if (!o.noTurn && !(o.production && !o.turnUrls.length)) {
    const secret = o.turnSecret || crypto.randomBytes(24).toString('base64url');
    const base = { secret, ttl: o.turnTtl, relayRate: o.relayRate };
    if (o.turnUrls.length) {
      config.turn = { ...base, urls: o.turnUrls, available: () => true, coturnInfo: () => null };
    } else {
      const bin = findBinary('turnserver');
      if (bin) {
        try {
          coturn = await startCoturn({ bin, dataDir, secret, port: o.turnPort, log });
        } catch (err) {
          await store.close();
          throw err;
        }
        config.turn = { ...base, urls: coturn.urls, available: () => coturn.running,
          coturnInfo: () => ({ pid: coturn.pid, port: coturn.port, running: coturn.running }) };
        log(`coturn on 127.0.0.1:${coturn.port}`);
      } else {
        log('coturn (turnserver) is not installed: running without TURN');
      }
    }
  }

  let handler = null;
  // Socket.IO takes over the server's request listeners when it attaches, so ours must be in place first.
  const listener = (req, res) => handler(req, res);
  const httpServer = o.tls ? https.createServer(tlsFiles(o.tls), listener) : http.createServer(listener);
  const io = new Server(httpServer, { serveClient: false, maxHttpBufferSize: 1e6, ...originPolicy(o) });
  let pubSub = null;
  if (o.redis) {
    // Socket.IO's rooms and broadcasts across processes; its two connections resubscribe by themselves when
    // Redis comes back.
    const { createAdapter } = require('@socket.io/redis-adapter');
    pubSub = [store.duplicate(), store.duplicate()];
    for (const c of pubSub) c.on('error', () => {}); // the store's connection already tells the log
    io.adapter(createAdapter(pubSub[0], pubSub[1], { key: 'corvina-io' }));
  }
  const service = new Service({ io, store, config, log });
  const api = createRequestHandler({ service, store, config, log });
  const phonePage = createPhonePage(o.phonePage ? { dist: o.phonePage } : {});
  // Douban's stand-in is for development only; an installed service leaves posters to the real site.
  const fakeDouban = o.production ? () => false : createFakeDouban();
  handler = (req, res) => phonePage(req, res) || fakeDouban(req, res) || api(req, res);

  try {
    await new Promise((resolve, reject) => {
      httpServer.once('error', reject);
      httpServer.listen(o.port, o.host, resolve);
    });
  } catch (err) {
    if (coturn) await coturn.stop();
    io.close();
    if (pubSub) for (const c of pubSub) c.disconnect();
    await store.close();
    throw err;
  }
  const { port } = httpServer.address();
  const url = `${o.tls ? 'https' : 'http'}://${o.host.includes(':') ? `[${o.host}]` : o.host}:${port}`;

  let closing = null;
  return {
    url,
    port,
    coturn,
    // Reads the certificate and key again (renewed on disk) for new connections; on any fault the old pair stays.
    reloadTls() {
      if (!o.tls) return false;
      httpServer.setSecureContext(tlsFiles(o.tls));
      return true;
    },
    close() {
      closing = closing || (async () => {
        // Hosts leaving mark themselves offline in the store first: give those steps a moment before it closes.
        io.close();
        if (coturn) await coturn.stop();
        await new Promise((resolve) => setTimeout(resolve, o.redis ? 200 : 0));
        if (pubSub) for (const c of pubSub) c.disconnect();
        await store.close();
      })();
      return closing;
    },
  };
}

// Who may open Socket.IO connections. The development server takes any page (the phone page may be opened from
// another port or a file). An installed service takes its own public origin only: browsers send Origin, and a
// page elsewhere must not drive phones' joins (and so the join limits) through a visitor's browser. Apps and hosts
// send no Origin.
function originPolicy(o) {
  if (!o.production) return { cors: { origin: '*' } };
  const own = new URL(o.publicUrl).origin;
  return {
    cors: { origin: [own] },
    allowRequest: (req, done) => {
      const origin = req.headers.origin;
      done(null, origin === undefined || origin === own);
    },
  };
}

// Starts the server and ties it to the process's signals: SIGINT/SIGTERM stop it, SIGHUP reloads the TLS
// certificate and key. Exits 1 when it cannot start.
async function runServer(o, log = makeLog()) {
  let server;
  try {
    server = await startServer(o, log);
  } catch (err) {
    console.error(`service server could not start: ${err.message}`);
    process.exit(1);
  }
  // Last line of defence for coturn: whatever ends this process synchronously still stops it.
  process.on('exit', () => server.coturn && server.coturn.kill());
  const stop = (sig) => {
    console.log(`${sig}: stopping`);
    const force = setTimeout(() => process.exit(0), 3000);
    force.unref();
    server.close().finally(() => process.exit(0));
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
  // A renewed certificate is taken without dropping a single connection; a bad one keeps the old in place. The
  // development server keeps the default (a closed terminal ends it).
  if (o.production || o.tls) process.on('SIGHUP', () => {
    try {
      if (server.reloadTls()) log('SIGHUP: TLS certificate and key reloaded');
      else log('SIGHUP: nothing to reload (no TLS)');
    } catch (err) {
      log(`SIGHUP: TLS certificate and key not reloaded, the previous ones stay: ${err.message}`);
    }
  });
  console.log(`service server listening on ${server.url}`);
  return server;
}

async function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (err) {
    console.error(`${err.message}\n${USAGE}`);
    process.exit(2);
  }
  await runServer(o);
}

if (require.main === module) main();

module.exports = { startServer, runServer, parseArgs };
