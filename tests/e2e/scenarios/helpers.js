// Shared fixture for the scenario tests: a development service server on a free loopback port, the real host
// binary in a throw-away profile, phones from the phone simulator, and a teardown that leaves nothing behind.
// Every wait has a deadline so that a hung host fails the test instead of the run.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const { spawn } = require('child_process');

const ROOT = path.resolve(__dirname, '../../..');
const { join } = require(path.join(ROOT, 'tools/phone-sim/phone.js'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function fatal(message) { return Object.assign(new Error(message), { fatal: true }); }

async function until(what, fn, { timeoutMs = 15000, everyMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    // Passing errors (a file not yet written, a request refused while starting) mean "not yet"; a fatal one ends
    // the wait at once.
    try { last = await fn(); } catch (e) { if (e.fatal) throw e; last = undefined; }
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(everyMs);
  }
}

// The admin API refuses requests with an Origin header, so plain http is used rather than fetch.
function httpJson(url, method = 'GET', body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const req = http.request(url, { method, timeout: 5000, headers: data ? { 'content-type': 'application/json', 'content-length': data.length } : {} }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        try { resolve({ status: res.statusCode, body: JSON.parse(text) }); } catch (e) { resolve({ status: res.statusCode, body: text }); }
      });
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${url} timed out`)));
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}

// SIGTERM, then SIGKILL after `graceMs`; a process killed that way is marked `forced`.
function stopProcess(child, graceMs = 3000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => { child.forced = true; try { child.kill('SIGKILL'); } catch (e) { /* already gone */ } }, graceMs);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    try { child.kill('SIGTERM'); } catch (e) { clearTimeout(timer); resolve(); }
  });
}

// How a host process ended, when that was not a clean end: a crash, an exit code other than 0, or a SIGTERM it did
// not answer in time. A host the test killed on purpose (killHost) is not judged.
function badEnd(child) {
  if (child.deliberate) return null;
  if (child.forced) return 'did not end within 3 s of SIGTERM';
  if (child.signalCode !== null) return `was ended by ${child.signalCode}`;
  if (child.exitCode !== null && child.exitCode !== 0) return `exited with code ${child.exitCode}`;
  return null;
}

// One service server and one host, each test file gets its own.
class Rig {
  constructor() {
    this.phones = [];
    this.phoneSeq = 0;
  }

  // The folder is made on first use: a file whose tests are all filtered out never runs its hooks.
  _makeDir() {
    if (this.dir) return;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirohost-e2e-'));
    this.home = path.join(this.dir, 'home');
    this.configDir = path.join(this.home, '.config', 'mirohost');
    this.logDir = path.join(this.home, 'Documents', 'mirohost_logs');
    this.logFile = path.join(this.logDir, 'app.log');
  }

  // A start still in progress when the teardown comes (a filtered-out test file) is awaited by stop().
  // `args`: further options of the development server (for example '--code-used-first'). A server started
  // again after stopServer() keeps its port and data, like a server that was down for a while. `turn`: the server
  // starts its own coturn on loopback (coturn must be installed) instead of running without TURN.
  startServer(args = [], { turn = false } = {}) { return this._track(this._startServer(args, turn)); }
  startHost(opts) { return this._track(this._startHost(opts)); }
  async stopServer() { await stopProcess(this.server); this.server = null; }
  async stopHost() { await stopProcess(this.host); this.host = null; }
  // Ends the host the way a crash or a power cut would; the rig does not count that end against it.
  killHost(signal = 'SIGKILL') { this.host.deliberate = true; this.host.kill(signal); }
  _track(p) { this._pending = p; return p; }
  _checkStopped() { if (this.stopped) throw fatal('the rig was stopped'); }

  async _startServer(args, turn) {
    this._checkStopped();
    this._makeDir();
    const out = path.join(this.dir, 'server.out');
    const fd = fs.openSync(out, 'w');
    const port = this.url ? new URL(this.url).port : '0';
    this.server = spawn(process.execPath, [path.join(ROOT, 'tools/service-server/server.js'),
      '--port', port, '--host', '127.0.0.1', ...(turn ? [] : ['--no-turn']), '--data', path.join(this.dir, 'srv'), ...args],
    { stdio: ['ignore', fd, fd] });
    fs.closeSync(fd);
    this.url = await until('the service server to listen', () => {
      this._checkStopped();
      const m = /service server listening on (http:\/\/\S+)/.exec(fs.readFileSync(out, 'utf8'));
      if (!m && this.server.exitCode !== null) throw fatal('service server exited: ' + fs.readFileSync(out, 'utf8'));
      return m && m[1];
    }, { timeoutMs: 10000 });
  }

  // Files to place in the profile before the host starts (settings, backup setting), keyed by path under HOME.
  // `args`: the host's command line (by default it connects at once); without `waitRegistered` the start
  // returns as soon as the process runs.
  // `env`: further environment of the host, over the defaults below.
  async _startHost({ files = {}, args = ['--connect'], waitRegistered = true, env = {} } = {}) {
    this._checkStopped();
    const bin = process.env.MIROHOST_BIN || path.join(ROOT, 'build/mirohost');
    if (!fs.existsSync(bin)) throw new Error(`no host binary at ${bin} (set MIROHOST_BIN)`);
    fs.mkdirSync(this.home, { recursive: true });
    for (const [rel, content] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(this.home, rel)), { recursive: true });
      fs.writeFileSync(path.join(this.home, rel), content);
    }
    const fd = fs.openSync(path.join(this.dir, 'host.out'), 'w');
    this.hosts = this.hosts || [];
    this.host = spawn(bin, args, {
      stdio: ['ignore', fd, fd],
      env: {
        PATH: process.env.PATH, LANG: 'C.UTF-8',
        HOME: this.home, XDG_CONFIG_HOME: path.join(this.home, '.config'),
        MIROHOST_SERVER_URL: this.url, QT_QPA_PLATFORM: 'offscreen',
        // STUN names resolve to loopback so nothing is looked up outside.
        MIROHOST_STUN_HOSTS_19302: '127.0.0.1', MIROHOST_STUN_HOSTS_3478: '127.0.0.1',
        // Douban's sites on a closed loopback port: the wall's posters fall back to placeholders at once.
        MIROHOST_DOUBAN_URL: 'http://127.0.0.1:9', MIROHOST_DOUBAN_MOVIE_URL: 'http://127.0.0.1:9',
        ...env,
      },
    });
    fs.closeSync(fd);
    this.hosts.push(this.host);
    if (!waitRegistered) return null;
    return this.waitRegistered();
  }

  // The host registered with the server (and its boot code, while it has no administrator).
  async waitRegistered({ timeoutMs = 20000 } = {}) {
    const host = await until('the host to register', async () => {
      this._checkStopped();
      if (this.host.exitCode !== null) throw fatal('host exited: ' + this.tail());
      const h = (await this.state()).hosts[0];
      return h && h.online && h.pairCode ? h : null;
    }, { timeoutMs });
    this.deviceId = host.deviceId;
    this.pairCode = host.pairCode;
    // A host with an administrator has no boot code to offer.
    const admin = (() => { try { return this.readJson('admin.json').adminDeviceId; } catch (e) { return null; } })();
    if (admin) return host;
    this.bootCode = await until('the boot code in act-codes.json', () => {
      const e = this.readJson('act-codes.json').find((x) => x.auto !== false && !x.used);
      return e && e.code;
    }, { timeoutMs: 10000 });
    return host;
  }

  async state() { return (await httpJson(this.url + '/dev/state')).body; }
  async admin(p, body) { return httpJson(this.url + '/dev/' + p, 'POST', body); }

  readJson(name) { return JSON.parse(fs.readFileSync(path.join(this.logDir, name), 'utf8')); }
  log() { try { return fs.readFileSync(this.logFile, 'utf8'); } catch (e) { return ''; } }
  tail(n = 30) { return this.log().split('\n').slice(-n).join('\n'); }
  logSize() { return Buffer.byteLength(this.log()); }
  // Log text written after `from` (a byte offset from logSize()).
  logSince(from) { return Buffer.from(this.log()).subarray(from).toString('utf8'); }

  async waitLog(pattern, { timeoutMs = 10000, from = 0 } = {}) {
    const re = typeof pattern === 'string' ? new RegExp(pattern.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')) : pattern;
    try {
      return await until(`log line ${re}`, () => {
        const m = re.exec(this.logSince(from));
        return m && m[0];
      }, { timeoutMs, everyMs: 200 });
    } catch (e) {
      e.message += '\n--- host log tail ---\n' + this.tail(15);
      throw e;
    }
  }

  async phone({ deviceId, name, activationCode, shareToken, timeoutMs = 20000 } = {}) {
    const n = ++this.phoneSeq;
    const p = await join({ server: this.url, pairCode: this.pairCode, deviceId: deviceId || `phone-${n}`,
      name: name || `phone ${n}`, activationCode, shareToken, timeoutMs, statsIntervalMs: 0 });
    this.phones.push(p);
    return p;
  }

  async stop() {
    this.stopped = true;
    if (this._pending) await this._pending.catch(() => {});
    await Promise.all(this.phones.map((p) => p.close().catch(() => {})));
    await stopProcess(this.host);
    await stopProcess(this.server);
    // Every host this rig started must have ended cleanly: a crash during or after the last test fails the file.
    const bad = (this.hosts || []).map((h) => [h, badEnd(h)]).filter(([, why]) => why);
    const output = bad.length ? this.hostOutput() : '';
    if (this.dir) {
      if (process.env.E2E_KEEP === '1') console.log('kept: ' + this.dir);
      else fs.rmSync(this.dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
    if (bad.length) {
      throw new Error(bad.map(([h, why]) => `the host (pid ${h.pid}) ${why}`).join('; ') +
        `\n--- host output ---\n${output}\n--- host log tail ---\n${this.lastLogTail}`);
    }
  }

  hostOutput(n = 40) {
    this.lastLogTail = this.tail(20);
    try { return fs.readFileSync(path.join(this.dir, 'host.out'), 'utf8').split('\n').slice(-n).join('\n'); } catch (e) { return ''; }
  }
}

// Request with a fresh requestId, answered by the reply of that type (and that id, when the reply echoes one).
let reqSeq = 0;
function ask(phone, msg, replyType, { timeoutMs = 10000 } = {}) {
  const requestId = msg.requestId === undefined ? `r${++reqSeq}` : msg.requestId;
  const withId = { ...msg, requestId };
  return phone.request(withId, replyType, {
    timeoutMs, match: (m) => m.requestId === undefined || m.requestId === requestId,
  });
}

module.exports = { Rig, ask, until, sleep, httpJson, ROOT };
