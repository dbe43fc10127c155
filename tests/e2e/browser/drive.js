'use strict';
// Drives the browser phone page in an already running headless Chromium over the DevTools protocol and checks,
// in the host's log, that what the browser sent arrived. Every wait has a bound; the first failure ends the run
// with exit code 1 and says what was missing.
//
//   node drive.js --server URL --devtools-file USER_DATA_DIR/DevToolsActivePort --log HOST_APP_LOG
//                 --root PROJECT_ROOT [--codes HOST_ACT_CODES_JSON]
//
// The page (phone.html, phone-page.js) and the Socket.IO browser bundle are served by a small HTTP server here on
// 127.0.0.1; the page then talks to the service server directly, as a phone's browser would.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { createRequire } = require('node:module');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['server', 'devtools-file', 'log', 'root']) {
  if (!args[k]) { console.error(`drive.js: missing --${k}`); process.exit(2); }
}
const root = path.resolve(args.root);
const serverUrl = args.server.replace(/\/$/, '');

// `ws` comes with the service server's dependencies (engine.io uses it); the tests add no packages of their own.
function requireFromTools(name) {
  for (const dir of ['tools/service-server', 'tools/phone-sim']) {
    try { return createRequire(path.join(root, dir, 'package.json'))(name); } catch { /* try the next */ }
  }
  throw new Error(`cannot load "${name}": run npm ci in tools/service-server`);
}
const WebSocket = requireFromTools('ws');

function socketIoBundle() {
  for (const dir of ['tools/service-server', 'tools/phone-sim']) {
    const p = path.join(root, dir, 'node_modules/socket.io-client/dist/socket.io.min.js');
    if (fs.existsSync(p)) return p;
  }
  throw new Error('no socket.io-client browser bundle: run npm ci in tools/service-server');
}

const started = Date.now();
const elapsed = () => `${((Date.now() - started) / 1000).toFixed(2)}s`;
const say = (text) => console.log(`[${elapsed()}] ${text}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Failure extends Error {}
function fail(text) { throw new Failure(text); }

// ---- the page's server ----

function servePage() {
  const files = {
    '/phone.html': [path.join(__dirname, 'phone.html'), 'text/html; charset=utf-8'],
    '/phone-page.js': [path.join(__dirname, 'phone-page.js'), 'text/javascript; charset=utf-8'],
    '/socket.io.min.js': [socketIoBundle(), 'text/javascript; charset=utf-8'],
  };
  const server = http.createServer((req, res) => {
    const entry = files[new URL(req.url, 'http://x').pathname];
    if (!entry) { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'content-type': entry[1], 'cache-control': 'no-store' });
    fs.createReadStream(entry[0]).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// ---- a small DevTools protocol client ----

class Cdp {
  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.id && this.pending.has(msg.id)) {
        const p = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        if (msg.error) p.reject(new Error(`${p.method}: ${msg.error.message}`)); else p.resolve(msg.result);
      } else if (msg.method) {
        for (const l of this.listeners) l(msg);
      }
    });
    ws.on('close', () => {
      for (const p of this.pending.values()) p.reject(new Error(`DevTools connection closed during ${p.method}`));
      this.pending.clear();
    });
  }

  static async connect(url, timeoutMs) {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      const t = setTimeout(() => { ws.terminate(); reject(new Error(`no DevTools connection to ${url} within ${timeoutMs} ms`)); }, timeoutMs);
      ws.once('open', () => { clearTimeout(t); resolve(); });
      ws.once('error', (e) => { clearTimeout(t); reject(e); });
    });
    return new Cdp(ws);
  }

  send(method, params = {}, sessionId, timeoutMs = 15000) {
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => { this.pending.delete(id); reject(new Error(`${method}: no DevTools reply within ${timeoutMs} ms`)); }, timeoutMs);
      this.pending.set(id, {
        method,
        resolve: (v) => { clearTimeout(t); resolve(v); },
        reject: (e) => { clearTimeout(t); reject(e); },
      });
      this.ws.send(JSON.stringify(msg));
    });
  }

  on(fn) { this.listeners.push(fn); }
  close() { try { this.ws.close(); } catch { /* gone */ } }
}

// Evaluates an expression in the page; a promise is awaited. Throws with the page's own error text.
async function evaluate(cdp, sessionId, expression, timeoutMs = 15000) {
  const r = await cdp.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId, timeoutMs);
  if (r.exceptionDetails) {
    const d = r.exceptionDetails;
    fail(`page: ${(d.exception && (d.exception.description || d.exception.value)) || d.text}`);
  }
  return r.result.value;
}

// ---- the host's side ----

async function waitFor(what, seconds, probe) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) fail(`${what}: not within ${seconds} s`);
    await sleep(200);
  }
}

function logText() {
  try { return fs.readFileSync(args.log, 'utf8'); } catch { return ''; }
}

const waitLog = (needle, seconds) => waitFor(`host log line "${needle}"`, seconds, () => logText().includes(needle));

async function pairCode() {
  return waitFor('host registered with the service server (GET /dev/state hosts[0].pairCode)', 30, async () => {
    try {
      const res = await fetch(`${serverUrl}/dev/state`, { signal: AbortSignal.timeout(2000) });
      const state = await res.json();
      const host = (state.hosts || [])[0];
      return host && host.online && host.pairCode ? host.pairCode : null;
    } catch { return null; }
  });
}

async function devToolsUrl() {
  const text = await waitFor(`Chromium's DevTools port file ${args['devtools-file']}`, 30, () => {
    try {
      const t = fs.readFileSync(args['devtools-file'], 'utf8');
      return t.split('\n').length >= 2 && t.split('\n')[1] ? t : null;
    } catch { return null; }
  });
  const [port, wsPath] = text.split('\n');
  return `ws://127.0.0.1:${port.trim()}${wsPath.trim()}`;
}

// A host that admits phones only with an activation code keeps an unused automatic one in its profile; a phone
// that joins with it is let in. Without such a file (a host that admits every phone) the phone joins without one.
function bootCode() {
  if (!args.codes) return null;
  try {
    const list = JSON.parse(fs.readFileSync(args.codes, 'utf8'));
    const entry = Array.isArray(list) ? list.find((c) => c && c.auto !== false && !c.used && c.code) : null;
    return entry ? String(entry.code) : null;
  } catch { return null; }
}

// ---- the run ----

async function main() {
  const page = await servePage();
  const pageUrl = `http://127.0.0.1:${page.address().port}/phone.html`;
  let cdp;
  try {
    const pair = await pairCode();
    const code = bootCode();
    say(`host registered, pairing code ${pair}${code ? `, joining with the host's unused automatic code ${code}` : ''}`);

    cdp = await Cdp.connect(await devToolsUrl(), 10000);
    const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
    // What the page prints or throws shows up here, which is most of what there is to go on when it fails.
    cdp.on((m) => {
      if (m.sessionId !== sessionId) return;
      if (m.method === 'Runtime.consoleAPICalled') {
        say(`page console.${m.params.type}: ${m.params.args.map((a) => a.value !== undefined ? a.value : a.description).join(' ')}`);
      } else if (m.method === 'Runtime.exceptionThrown') {
        const d = m.params.exceptionDetails;
        say(`page exception: ${(d.exception && d.exception.description) || d.text}`);
      } else if (m.method === 'Inspector.detached' || m.method === 'Inspector.targetCrashed') {
        say(`page target: ${m.method}`);
      }
    });
    await cdp.send('Runtime.enable', {}, sessionId);
    await cdp.send('Page.enable', {}, sessionId);
    const ua = await evaluate(cdp, sessionId, 'navigator.userAgent');
    say(`browser: ${ua}`);

    const nav = await cdp.send('Page.navigate', { url: pageUrl }, sessionId);
    if (nav.errorText) fail(`page ${pageUrl} did not load: ${nav.errorText}`);
    await waitFor('the page script (window.browserPhone)', 15, () =>
      evaluate(cdp, sessionId, `typeof window.browserPhone === 'object' && document.readyState === 'complete' && typeof io === 'function'`));
    say(`page loaded from ${pageUrl}`);

    const t0 = Date.now();
    const joined = await evaluate(cdp, sessionId,
      `browserPhone.join(${JSON.stringify(serverUrl)}, ${JSON.stringify(pair)}, 'browser-phone-e2e', 'Chromium', ${JSON.stringify(code)}, 30000)`, 35000);
    const clientId = joined && joined.clientId;
    if (!clientId) fail(`join resolved without a client id: ${JSON.stringify(joined)}`);
    const openMs = Date.now() - t0;
    say(`browser: "p2p" open as ${clientId} after ${openMs} ms`);

    // The host's own view: its channel to this phone opened.
    await waitLog(`数据通道状态: open [${clientId}]`, 10);
    say('host: data channel open');

    // A control message from the browser reaches the host's dispatcher, which logs each event; a non-ASCII event
    // checks that text crosses the browser's SCTP stack as UTF-8 unchanged.
    const token = `browser-diag-${process.pid}-${Date.now().toString(36)}`;
    await evaluate(cdp, sessionId,
      `browserPhone.send({type: 'client:diag', events: [${JSON.stringify(token)}, ${JSON.stringify(`中文-${token}`)}]})`);
    await waitLog(`浏览器端诊断: ${token} [${clientId}]`, 10);
    await waitLog(`浏览器端诊断: 中文-${token} [${clientId}]`, 5);
    say('host: client:diag reached the dispatcher (both events logged)');

    // Something back from the host over the channel: a reply must be a JSON control message, within 3 s.
    // A reply is a message that carries the request's requestId or belongs to its family ("user:list" → "user:…");
    // anything else the host sends meanwhile is not taken for an answer.
    const probes = [{ type: 'user:list', requestId: `browser-${Date.now().toString(36)}` }];
    let replies = 0;
    for (const req of probes) {
      const family = `${req.type.split(':')[0]}:`;
      const reply = await evaluate(cdp, sessionId, `(() => {
        const r = browserPhone.nextMessage((m) => m.requestId === ${JSON.stringify(req.requestId)}
          || (typeof m.type === 'string' && m.type.startsWith(${JSON.stringify(family)})), 3000);
        browserPhone.send(${JSON.stringify(req)});
        return r;
      })()`, 10000);
      if (reply === null) fail(`the host sent nothing within 3 s after ${JSON.stringify(req)}`);
      if (typeof reply !== 'object' || typeof reply.type !== 'string' || !reply.type) {
        fail(`reply to ${req.type} is no control message: ${JSON.stringify(reply)}`);
      }
      // A "<request>-result" that says ok:false would mean the host refused the browser phone it just let in.
      if (reply.type === `${req.type}-result` && reply.ok === false) fail(`the host refused ${req.type}: ${JSON.stringify(reply)}`);
      replies += 1;
      say(`host replied to ${req.type} with "${reply.type}": ${JSON.stringify(reply).slice(0, 300)}`);
    }

    // Chromium signals no candidate of its own here (it keeps its loopback addresses out of what it advertises):
    // the host must have taken the peer-reflexive one learned from the browser's checks, and calls the path direct.
    await waitLog(`[${clientId}] 连接方式: P2P直连`, 10);
    const path_ = await evaluate(cdp, sessionId, 'browserPhone.selectedPath()');
    const s = await evaluate(cdp, sessionId, 'browserPhone.stats');
    say(`host: connection type direct; browser's selected pair ${JSON.stringify(path_)}`);
    say(`browser: offers ${s.offers}, answers ${s.answers}, candidates sent ${s.localCandidates}, host candidates added ${s.remoteCandidates} (${s.remoteCandidatesFailed} rejected)`);
    if (s.answers < 1) fail('the browser sent no answer');
    if (s.remoteCandidates + s.remoteCandidatesFailed < 1) fail('no candidate of the host reached the browser');
    if (s.remoteCandidates < 1) fail(`every host candidate was rejected by the browser: ${s.events.join(' | ')}`);

    // Leaving like a phone: the host hears of it through the service server and lets the phone
    // go. Which comes first is a race: the channel's own close (logged as its state), or the
    // server's notice, after which the host closes the session itself and the channel reports
    // nothing more. Either way the session must be gone.
    await evaluate(cdp, sessionId, 'browserPhone.leave()');
    await waitLog(`收到 peer:disconnected clientId=${clientId}`, 10);
    await waitFor(`the host dropping ${clientId}`, 15, () => {
      const log = logText();
      return log.includes(`数据通道状态: closed [${clientId}]`) || log.includes(`手机端断开: clientId=${clientId}`);
    });
    say('host: the phone left and the host let it go');

    console.log(`RESULT ok openMs=${openMs} replies=${replies} total=${elapsed()}`);
  } finally {
    if (cdp) cdp.close();
    page.close();
  }
}

const overall = setTimeout(() => { console.error(`FAIL: drive.js ran out of its overall bound (${elapsed()})`); process.exit(1); }, 100000);
main().then(() => { clearTimeout(overall); process.exit(0); }, (e) => {
  console.error(`FAIL: ${e instanceof Failure ? e.message : e.stack || e.message}`);
  process.exit(1);
});
