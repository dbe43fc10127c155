#!/usr/bin/env node
// The service server's own capacity, without media: how many joins and how many signalling messages per second
// it relays, and how much memory one connected host costs the process, on one process (the JSON file, as a family
// runs it) and on two processes sharing one Redis (as a provider runs it: hosts on one, phones on the other).
// Clients are plain Socket.IO clients speaking the host's and the phone's events, in this process.
//
//   node bench/service.js [--seconds S] [--phones N] [--pairs N] [--window N] [--hosts N]
//
// Prints one line per scenario and figure, then BENCH rows for bench/run: each figure on two processes with Redis
// against the same figure on one process (the anchor) in the same run.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const ROOT = path.resolve(__dirname, '..');
const SS = path.join(ROOT, 'tools/service-server');
const { io } = require(path.join(SS, 'node_modules/socket.io-client'));
const { startRedis, redisMissing, redisCli } = require(path.join(SS, 'test-support/redis.js'));

function options(argv) {
  const o = { seconds: 4, phones: 16, pairs: 8, window: 16, hosts: 400 };
  for (let i = 0; i < argv.length; i += 2) {
    const k = argv[i].replace(/^--/, '');
    const v = Number(argv[i + 1]);
    if (!(k in o) || !Number.isFinite(v) || v <= 0) { console.error(`usage: node bench/service.js [--seconds S] [--phones N] [--pairs N] [--window N] [--hosts N]`); process.exit(2); }
    o[k] = v;
  }
  return o;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function once(socket, event, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`no ${event} within ${timeoutMs} ms`)), timeoutMs);
    socket.once(event, (p) => { clearTimeout(t); resolve(p); });
  });
}

async function startServer(dir, name, redisUrl) {
  const out = path.join(dir, `${name}.out`);
  const fd = fs.openSync(out, 'w');
  const args = [path.join(SS, 'server.js'), '--port', '0', '--no-turn', '--data', path.join(dir, name),
    '--max-failed-joins', '0', '--max-code-joins', '0', ...(redisUrl ? ['--redis', redisUrl] : [])];
  // The preload lets the benchmark ask the server for its memory after a full collection (SIGUSR2): resident
  // memory alone counts garbage not yet collected, which differs from one store to the other.
  const memFile = path.join(dir, `${name}.mem`);
  const proc = spawn(process.execPath, ['--expose-gc', '-r', PRELOAD, ...args], { stdio: ['ignore', fd, fd], env: { ...process.env, BENCH_MEM_FILE: memFile } });
  fs.closeSync(fd);
  for (let i = 0; i < 200; i++) {
    const m = /listening on (http:\/\/\S+)/.exec(fs.readFileSync(out, 'utf8'));
    if (m) return { proc, url: m[1], memFile };
    if (proc.exitCode !== null) break;
    await sleep(50);
  }
  proc.kill('SIGKILL');
  throw new Error(`server ${name} did not start: ${fs.readFileSync(out, 'utf8').slice(-1000)}`);
}

async function stopServer(s) {
  if (s.proc.exitCode !== null) return;
  s.proc.kill('SIGTERM');
  await Promise.race([new Promise((r) => s.proc.once('exit', r)), sleep(5000)]);
  if (s.proc.exitCode === null) s.proc.kill('SIGKILL');
}

const PRELOAD = path.join(os.tmpdir(), `bench-service-preload-${process.pid}.js`);
fs.writeFileSync(PRELOAD, `process.on('SIGUSR2', () => { global.gc(); global.gc();
  require('fs').writeFileSync(process.env.BENCH_MEM_FILE, JSON.stringify(process.memoryUsage())); });\n`);
process.on('exit', () => fs.rmSync(PRELOAD, { force: true }));

// The server's memory (bytes: rss, heapUsed, external) after a full collection.
async function serverMemory(server) {
  fs.rmSync(server.memFile, { force: true });
  server.proc.kill('SIGUSR2');
  for (let i = 0; i < 100; i++) {
    await sleep(50);
    try { return JSON.parse(fs.readFileSync(server.memFile, 'utf8')); } catch { /* not yet written */ }
  }
  throw new Error('the server did not report its memory');
}

const sockets = [];
async function connect(url) {
  const s = io(url, { transports: ['websocket'], forceNew: true, reconnection: false });
  sockets.push(s);
  await once(s, 'connect');
  return s;
}

let seq = 0;
async function host(url) {
  const s = await connect(url);
  const deviceId = `bench-pc-${process.pid}-${++seq}`;
  s.emit('host:register', { deviceId, hostToken: `token-${deviceId}`, deviceName: 'bench', version: '1.2', activationCodes: [] });
  const { pairCode } = await once(s, 'host:registered');
  return { s, deviceId, pairCode };
}

// Phones join one host again and again, each waiting for its answer before the next; the figure counts joins
// whose answer the phone had and whose arrival the host was told of.
async function joins(hostUrl, phoneUrl, o) {
  const h = await host(hostUrl);
  let told = 0;
  h.s.on('host:client-joined', () => { told++; });
  const phones = await Promise.all(Array.from({ length: o.phones }, () => connect(phoneUrl)));
  let answered = 0;
  const start = process.hrtime.bigint();
  const deadline = Date.now() + o.seconds * 1000;
  await Promise.all(phones.map(async (p, i) => {
    for (let n = 0; n < 1e6 && Date.now() < deadline; n++) {
      p.emit('client:join', { pairCode: h.pairCode, deviceId: `bench-phone-${i}`, name: 'bench' });
      const r = await once(p, 'client:join-result');
      if (!r.ok) throw new Error(`join refused: ${JSON.stringify(r)}`);
      answered++;
    }
  }));
  for (let i = 0; i < 200 && told < answered; i++) await sleep(25);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (told < answered) throw new Error(`the host heard of ${told} joins of ${answered}`);
  for (const p of phones) p.disconnect();
  h.s.disconnect();
  return answered / seconds;
}

// Pairs of a host and its phone; the phone keeps `window` signals in flight, the host answers each one, and the
// figure counts messages delivered in both directions.
async function signalling(hostUrl, phoneUrl, o) {
  const pairs = [];
  for (let i = 0; i < o.pairs; i++) {
    const h = await host(hostUrl);
    const p = await connect(phoneUrl);
    p.emit('client:join', { pairCode: h.pairCode, deviceId: `bench-sig-${i}`, name: 'bench' });
    const r = await once(p, 'client:join-result');
    if (!r.ok) throw new Error(`join refused: ${JSON.stringify(r)}`);
    h.s.on('signal:server→host', ({ signal, from }) => h.s.emit('signal:host→client', { to: from, signal }));
    pairs.push({ h, p });
  }
  let delivered = 0;
  const signal = { type: 'candidate', candidate: 'candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host', sdpMid: '0' };
  const start = process.hrtime.bigint();
  const deadline = Date.now() + o.seconds * 1000;
  await Promise.all(pairs.map(({ p }) => new Promise((resolve) => {
    let inFlight = 0;
    const send = () => { inFlight++; p.emit('signal:client→server', { signal }); };
    p.on('signal:server→client', () => {
      delivered += 2; // the phone's signal reached the host, and the host's answer the phone
      inFlight--;
      if (Date.now() < deadline) send();
      else if (inFlight === 0) resolve();
    });
    for (let i = 0; i < o.window; i++) send();
    // Whatever is lost (nothing should be) cannot hold the run beyond its time.
    setTimeout(resolve, o.seconds * 1000 + 10000);
  })));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  for (const { h, p } of pairs) { p.disconnect(); h.s.disconnect(); }
  return delivered / seconds;
}

// The growth of the host process's memory (after a full collection) for `hosts` connected, registered hosts, per host.
async function memory(hostServer, redis, o) {
  const warm = await Promise.all(Array.from({ length: 20 }, () => host(hostServer.url)));
  for (const w of warm) w.s.disconnect();
  await sleep(500);
  const before = await serverMemory(hostServer);
  const redisBefore = redis ? redisUsed(redis) : 0;
  const hosts = [];
  for (let i = 0; i < o.hosts; i += 50) hosts.push(...await Promise.all(Array.from({ length: Math.min(50, o.hosts - i) }, () => host(hostServer.url))));
  await sleep(500);
  const after = await serverMemory(hostServer);
  const perHost = (after.rss - before.rss) / 1024 / o.hosts;
  const heapPerHost = (after.heapUsed + after.external - before.heapUsed - before.external) / 1024 / o.hosts;
  const redisPerHost = redis ? (redisUsed(redis) - redisBefore) / 1024 / o.hosts : null;
  for (const h of hosts) h.s.disconnect();
  return { perHost, heapPerHost, redisPerHost };
}

function redisUsed(redis) {
  const m = /used_memory:(\d+)/.exec(redisCli(redis.port, 'info', 'memory'));
  return m ? Number(m[1]) : 0;
}

async function scenario(name, dir, { processes, redis }) {
  const servers = [];
  for (let i = 0; i < processes; i++) servers.push(await startServer(dir, `${name}-${i}`, redis && redis.url()));
  const hostUrl = servers[0].url;
  const phoneUrl = servers[servers.length - 1].url;
  try {
    const j = await joins(hostUrl, phoneUrl, o);
    const sig = await signalling(hostUrl, phoneUrl, o);
    const mem = await memory(servers[0], redis, o);
    const r = { joins: j, signals: sig, kibPerHost: mem.perHost, heapKibPerHost: mem.heapPerHost, redisKibPerHost: mem.redisPerHost };
    console.log(`${name.padEnd(22)} joins ${j.toFixed(0).padStart(6)}/s   signalling ${sig.toFixed(0).padStart(7)} msg/s   `
      + `memory per connected host ${mem.perHost.toFixed(1)} KiB resident, ${mem.heapPerHost.toFixed(1)} KiB heap${mem.redisPerHost === null ? '' : ` (+ Redis ${mem.redisPerHost.toFixed(1)} KiB)`}`);
    return r;
  } finally {
    for (const s of sockets.splice(0)) s.disconnect();
    await Promise.all(servers.map(stopServer));
  }
}

const o = options(process.argv.slice(2));

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-service-'));
  let redis = null;
  try {
    console.log(`${o.phones} phones joining one host for ${o.seconds} s; ${o.pairs} host-phone pairs with ${o.window} signals in flight each for ${o.seconds} s; ${o.hosts} hosts for memory; ${os.cpus().length} CPUs, node ${process.version}`);
    const one = await scenario('one process, file', dir, { processes: 1, redis: null });
    const missing = redisMissing();
    if (missing) {
      console.log(`no Redis scenarios: ${missing}`);
      console.log(`BENCH service.joins figure=${one.joins.toFixed(0)} anchor=- ratio=- unit=joins/s redis=none`);
      return;
    }
    redis = await startRedis({ dir: path.join(dir, 'redis') });
    const oneRedis = await scenario('one process, Redis', dir, { processes: 1, redis });
    const two = await scenario('two processes, Redis', dir, { processes: 2, redis });
    const ratio = (a, b) => (a / b).toFixed(2);
    console.log(`BENCH service.joins figure=${two.joins.toFixed(0)} anchor=${one.joins.toFixed(0)} ratio=${ratio(two.joins, one.joins)} unit=joins/s one_redis=${oneRedis.joins.toFixed(0)}`);
    console.log(`BENCH service.signals figure=${two.signals.toFixed(0)} anchor=${one.signals.toFixed(0)} ratio=${ratio(two.signals, one.signals)} unit=msg/s one_redis=${oneRedis.signals.toFixed(0)}`);
    // Heap and buffers after a full collection: resident memory moves with the allocator's whims, so it is only shown.
    console.log(`BENCH service.host_memory figure=${two.heapKibPerHost.toFixed(1)} anchor=${one.heapKibPerHost.toFixed(1)} ratio=${ratio(two.heapKibPerHost, one.heapKibPerHost)} unit=KiB/host rss_kib_per_host=${two.kibPerHost.toFixed(1)} redis_kib_per_host=${two.redisKibPerHost.toFixed(1)}`);
  } finally {
    if (redis) await redis.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
})().catch((err) => {
  console.error(`service benchmark failed: ${err.stack || err}`);
  process.exitCode = 1;
});
