'use strict';
// Test helpers: the development service server in a child process on a free loopback port, bounded waits, and
// an inbox that records events so a test can await one that may already have happened.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SERVER = path.join(__dirname, '..', '..', 'service-server', 'server.js');
const WAIT_MS = 10000;

// Peer connections gather candidates on every interface; outside a loopback-only namespace these tests would
// reach addresses besides loopback. test/run.sh provides the namespace.
function assertLoopbackOnly() {
  const others = Object.entries(os.networkInterfaces())
    .flatMap(([name, addrs]) => (addrs || []).filter((a) => !a.internal).map((a) => `${name} ${a.address}`));
  if (others.length) throw new Error(`not in a loopback-only network namespace (found ${others.join(', ')}); run test/run.sh`);
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

// Resolves when `emitter` emits `event`, rejects after `ms`.
function once(emitter, event, ms = WAIT_MS) {
  let handler;
  return withTimeout(new Promise((resolve) => { handler = (...args) => resolve(args.length > 1 ? args : args[0]); emitter.once(event, handler); }), ms, `event ${event}`)
    .finally(() => emitter.off(event, handler));
}

class Inbox {
  constructor() {
    this.backlog = [];
    this.waiters = [];
  }

  push(name, payload) {
    const i = this.waiters.findIndex((w) => w.name === name && w.where(payload));
    if (i >= 0) this.waiters.splice(i, 1)[0].resolve(payload);
    else this.backlog.push({ name, payload });
  }

  // The first `name` event (matching `where`) not yet taken, from the backlog or the next to arrive.
  wait(name, { where = () => true, timeout = WAIT_MS } = {}) {
    const i = this.backlog.findIndex((e) => e.name === name && where(e.payload));
    if (i >= 0) return Promise.resolve(this.backlog.splice(i, 1)[0].payload);
    return new Promise((resolve, reject) => {
      const waiter = { name, where };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`no ${name} within ${timeout} ms`));
      }, timeout);
      waiter.resolve = (p) => { clearTimeout(timer); resolve(p); };
      this.waiters.push(waiter);
    });
  }

  // The events `name` (matching `where`) recorded so far and not taken.
  taken(name, where = () => true) {
    return this.backlog.filter((e) => e.name === name && where(e.payload)).map((e) => e.payload);
  }
}

async function startServer(args = ['--no-turn']) {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'phone-sim-test-'));
  const proc = spawn(process.execPath, [SERVER, '--port', '0', '--data', data, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const url = await withTimeout(new Promise((resolve, reject) => {
    proc.stdout.on('data', () => {
      const m = /listening on (http:\/\/\S+)/.exec(output);
      if (m) resolve(m[1]);
    });
    exited.then((code) => reject(new Error(`service server exited (${code}): ${output}`)));
  }), WAIT_MS, 'service server start');
  return {
    url,
    output: () => output,
    async state() {
      const res = await withTimeout(fetch(`${url}/dev/state`), WAIT_MS, 'GET /dev/state');
      return res.json();
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await withTimeout(exited, WAIT_MS, 'service server stop');
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
}

module.exports = { assertLoopbackOnly, withTimeout, once, Inbox, startServer, WAIT_MS };
