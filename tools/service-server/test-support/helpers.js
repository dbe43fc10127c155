'use strict';
// Test helpers: the real server in a child process on a free loopback port, and Socket.IO clients that record
// every event so a test can await one (always with a time limit) or check that nothing else arrived.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { io } = require('socket.io-client');
const { startRedis } = require('./redis');

const SERVER = path.join(__dirname, '..', 'server.js');
const SERVICE = path.join(__dirname, '..', 'bin', 'corvina-service');
const WAIT_MS = 3000;

function tmpDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'service-server-test-'));
}

function uid(prefix) {
  return `${prefix}-${crypto.randomBytes(4).toString('hex')}`;
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

class TestClient {
  constructor(socket) {
    this.socket = socket;
    this.backlog = []; // events nobody has awaited yet
    this.waiters = [];
    socket.onAny((name, payload) => this._push(name, payload));
    for (const name of ['connect', 'disconnect', 'connect_error']) socket.on(name, (p) => this._push(name, p));
  }

  _push(name, payload) {
    const i = this.waiters.findIndex((w) => w.name === name && w.where(payload));
    if (i >= 0) this.waiters.splice(i, 1)[0].resolve(payload);
    else this.backlog.push({ name, payload });
  }

  // The first event `name` (matching `where`) not yet taken: from the backlog, or the next to arrive.
  wait(name, { where = () => true, timeout = WAIT_MS } = {}) {
    const i = this.backlog.findIndex((e) => e.name === name && where(e.payload));
    if (i >= 0) return Promise.resolve(this.backlog.splice(i, 1)[0].payload);
    return new Promise((resolve, reject) => {
      const waiter = { name, where, resolve };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`no ${name} within ${timeout} ms; unclaimed: ${this.pending().join(', ') || 'none'}`));
      }, timeout);
      waiter.resolve = (p) => { clearTimeout(timer); resolve(p); };
      this.waiters.push(waiter);
    });
  }

  pending() {
    return this.backlog.map((e) => e.name);
  }

  emit(name, ...args) {
    this.socket.emit(name, ...args);
  }

  // Emits with an acknowledgement and resolves once the server has handled the event, with its outcome.
  ask(name, ...args) {
    return this.socket.timeout(WAIT_MS).emitWithAck(name, ...args);
  }

  close() {
    this.socket.disconnect();
  }
}

// With SERVICE_STORE=redis every server keeps its state in a Redis of its own instead of the JSON file: one per
// data folder, so a server started again on the same folder finds the same state, and stopped with the folder.
const STORE = process.env.SERVICE_STORE || 'file';
const redisByData = new Map();

async function startServer(args = [], { data = tmpDir(), noTurn = !args.some((a) => a.startsWith('--turn')) } = {}) {
  let redis = [];
  if (STORE === 'redis' && !args.includes('--redis')) {
    if (!redisByData.has(data)) redisByData.set(data, await startRedis({ dir: path.join(data, 'redis') }));
    redis = ['--redis', redisByData.get(data).url()];
  }
  const srv = await launch([SERVER, '--port', '0', '--data', data, ...(noTurn ? ['--no-turn'] : []), ...redis, ...args], { data });
  const stop = srv.stop;
  srv.stop = async (signal, opts = {}) => {
    const how = await stop(signal, { ...opts, keepData: true });
    const r = redisByData.get(data);
    if (!opts.keepData) {
      if (r) { redisByData.delete(data); await r.stop(); }
      fs.rmSync(data, { recursive: true, force: true });
    }
    return how;
  };
  return srv;
}

// The installed service's way in: `corvina-service run` with a configuration file written from `config` (listening on
// a free loopback port, state in a fresh folder unless given). `adminToken` goes with every admin request.
async function startService(config = {}, { data = tmpDir(), env } = {}) {
  const cfg = {
    listen: { address: '127.0.0.1', port: 0 }, publicUrl: 'http://127.0.0.1:3000', stateDirectory: path.join(data, 'state'), ...config,
  };
  const file = path.join(data, 'config.json');
  fs.writeFileSync(file, JSON.stringify(cfg));
  const srv = await launch([SERVICE, 'run', '--config', file], { data, env, adminToken: cfg.adminToken });
  srv.configFile = file;
  return srv;
}

async function launch(argv, { data, env, adminToken } = {}) {
  const proc = spawn(process.execPath, argv, { stdio: ['ignore', 'pipe', 'pipe'], env: env ? { ...process.env, ...env } : process.env });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const url = await withTimeout(new Promise((resolve, reject) => {
    proc.stdout.on('data', () => {
      const m = /listening on (https?:\/\/\S+)/.exec(output);
      if (m) resolve(m[1]);
    });
    exited.then(({ code }) => reject(new Error(`server exited (${code}): ${output}`)));
  }), 10000, 'server start');

  const clients = [];
  const srv = {
    url,
    data,
    proc,
    exited,
    output: () => output,
    alive: () => proc.exitCode === null && proc.signalCode === null,

    async request(method, p, { body, headers = {} } = {}) {
      const init = { method, headers: { ...(adminToken && p.startsWith('/dev/') ? { authorization: `Bearer ${adminToken}` } : {}), ...headers } };
      if (body !== undefined) {
        init.body = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
        if (!init.headers['content-type']) init.headers['content-type'] = 'application/json';
      }
      const res = await withTimeout(fetch(url + p, init), WAIT_MS * 3, `${method} ${p}`);
      const text = await res.text();
      let json;
      try { json = JSON.parse(text); } catch { json = undefined; }
      return { status: res.status, json, text, headers: res.headers };
    },
    get: (p) => srv.request('GET', p),
    post: (p, body) => srv.request('POST', p, { body }),
    async state() {
      return (await srv.get('/dev/state')).json;
    },

    // `headers`: sent with the connection's handshake (as a reverse proxy adds them).
    // A client that has not necessarily connected yet; `more`: further socket.io-client options (ca for TLS, say).
    dial({ headers, ...more } = {}) {
      const c = new TestClient(io(url, { transports: ['websocket'], forceNew: true, reconnection: false, ...(headers ? { extraHeaders: headers } : {}), ...more }));
      clients.push(c);
      return c;
    },
    async connect(opts = {}) {
      const c = srv.dial(opts);
      await c.wait('connect');
      return c;
    },

    // A host registered with fresh identity unless overridden.
    async host(over = {}) {
      const host = await srv.connect();
      const reg = {
        deviceName: '电脑-桌面', version: '1.2', desktop: '/home/u/Desktop',
        deviceId: uid('pc'), hostToken: uid('token'), activationCodes: [], ...over,
      };
      host.emit('host:register', reg);
      const registered = await host.wait('host:registered');
      return { host, reg, pairCode: registered.pairCode, registered };
    },

    async phone(pairCode, over = {}, { headers } = {}) {
      const phone = await srv.connect({ headers });
      phone.emit('client:join', { pairCode, deviceId: uid('phone'), name: '手机A', ...over });
      const result = await phone.wait('client:join-result');
      return { phone, result };
    },

    // Everything the server emitted to these clients before now has arrived once this returns: the broadcast
    // is queued behind it on every socket.
    async fence(...cs) {
      const r = await srv.post('/dev/maintenance', { enabled: false });
      if (r.status !== 200) throw new Error(`fence failed: ${r.text}`);
      await Promise.all(cs.map((c) => c.wait('maintenance:notify', { where: (p) => p.enabled === false })));
    },

    // Stops the server and, unless a later server is to reuse it, removes its data folder.
    async stop(signal = 'SIGTERM', { keepData = false } = {}) {
      for (const c of clients) c.close();
      if (srv.alive()) proc.kill(signal);
      const how = await withTimeout(exited, 5000, 'server stop');
      if (!keepData) fs.rmSync(data, { recursive: true, force: true });
      return how;
    },
  };
  return srv;
}

module.exports = { startServer, startService, launch, tmpDir, uid, withTimeout, WAIT_MS, SERVICE, SERVER, STORE };
