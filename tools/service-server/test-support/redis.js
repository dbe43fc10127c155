'use strict';
// A real redis-server for tests: on a free loopback port, in a folder of its own, with every write in its
// append-only file before it answers (as README.md advises for the service), so a restart loses nothing.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

function redisServerBinary() {
  for (const dir of (process.env.PATH || '').split(path.delimiter).concat(['/usr/bin', '/usr/sbin'])) {
    const f = path.join(dir, 'redis-server');
    try { fs.accessSync(f, fs.constants.X_OK); return f; } catch { /* next */ }
  }
  return null;
}

// Why the Redis variants cannot run here, or null when they can.
function redisMissing() {
  return redisServerBinary() ? null : 'redis-server is not installed (scripts/install-deps.sh installs it)';
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function ping(port, timeoutMs = 300) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    let got = '';
    const done = (ok) => { clearTimeout(timer); c.destroy(); resolve(ok); };
    const timer = setTimeout(() => done(false), timeoutMs);
    c.on('connect', () => c.write('PING\r\n'));
    c.on('data', (d) => { got += d; if (got.includes('+PONG')) done(true); });
    c.on('error', () => done(false));
  });
}

async function startRedis({ dir = fs.mkdtempSync(path.join(os.tmpdir(), 'redis-test-')), port } = {}) {
  const bin = redisServerBinary();
  if (!bin) throw new Error(redisMissing());
  fs.mkdirSync(dir, { recursive: true });
  const r = { dir, port: port || await freePort(), proc: null, ownsDir: true };
  r.url = () => `redis://127.0.0.1:${r.port}`;

  r.start = async () => {
    const out = fs.openSync(path.join(dir, 'redis.out'), 'a');
    r.proc = spawn(bin, ['--bind', '127.0.0.1', '--port', String(r.port), '--dir', dir, '--save', '',
      '--appendonly', 'yes', '--appendfsync', 'always', '--protected-mode', 'no', '--daemonize', 'no'], { stdio: ['ignore', out, out] });
    fs.closeSync(out);
    const exited = new Promise((resolve) => r.proc.once('exit', resolve));
    r.exited = exited;
    for (let i = 0; i < 100; i++) {
      if (await ping(r.port)) return r;
      if (r.proc.exitCode !== null) break;
      await new Promise((res) => setTimeout(res, 50));
    }
    r.proc.kill('SIGKILL');
    throw new Error(`redis-server did not start: ${fs.readFileSync(path.join(dir, 'redis.out'), 'utf8').slice(-2000)}`);
  };

  // Ends it as a crash would (SIGKILL: no last save beyond what the append-only file already holds).
  r.kill = async (signal = 'SIGKILL') => {
    if (!r.proc || r.proc.exitCode !== null || r.proc.signalCode !== null) return;
    r.proc.kill(signal);
    await Promise.race([r.exited, new Promise((res) => setTimeout(res, 5000))]);
  };

  r.restart = async () => {
    await r.kill();
    return r.start();
  };

  r.stop = async ({ keepDir = false } = {}) => {
    await r.kill('SIGTERM');
    await r.kill('SIGKILL');
    if (!keepDir) fs.rmSync(dir, { recursive: true, force: true });
  };

  // A free port may be taken by someone else before redis-server binds it: then another one, a few times.
  for (let attempt = 0; ; attempt++) {
    try {
      return await r.start();
    } catch (err) {
      if (port || attempt >= 3) throw err;
      r.port = await freePort();
    }
  }
}

// The redis-cli of the same package, for a look at what the service stored.
function redisCli(port, ...args) {
  return execFileSync('redis-cli', ['-h', '127.0.0.1', '-p', String(port), ...args], { encoding: 'utf8', timeout: 5000 });
}

module.exports = { startRedis, redisMissing, redisCli, freePort };
