// A small WebDriver BiDi client for Debian's stock Firefox ESR: playwright-core's BiDi Firefox channel asks for
// commands this Firefox does not have yet, while the few the phone page's test needs (open a page, run a script,
// set the viewport) are all there. Firefox runs headless in a profile of its own with the preferences a
// loopback-only phone needs.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { createRequire } = require('node:module');

const PREFS = {
  // Candidates on loopback, and no mDNS names for them: the namespace has nothing else.
  'media.peerconnection.ice.loopback': true,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
  'media.autoplay.default': 0,
  'media.autoplay.blocking_policy': 0,
  'browser.download.folderList': 2,
  'browser.download.useDownloadDir': true,
  'browser.download.always_ask_before_handling_new_types': false,
  // Nothing to fetch from outside.
  'app.update.enabled': false,
  'browser.shell.checkDefaultBrowser': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'extensions.update.enabled': false,
  'messaging-system.rsexperimentloader.enabled': false,
};

class Firefox {
  static async launch({ executable, profile, home, downloads, pageDir, timeoutMs = 30000 }) {
    fs.mkdirSync(profile, { recursive: true });
    fs.mkdirSync(home, { recursive: true });
    fs.mkdirSync(downloads, { recursive: true });
    const prefs = { ...PREFS, 'browser.download.dir': downloads };
    fs.writeFileSync(path.join(profile, 'user.js'), Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});`).join('\n'));
    const child = spawn(executable, ['--headless', '--remote-debugging-port=0', '--profile', profile, '--no-remote'],
      { env: { ...process.env, HOME: home, MOZ_CRASHREPORTER_DISABLE: '1' }, stdio: ['ignore', 'ignore', 'pipe'] });
    const url = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error(`Firefox did not start: ${text.slice(-500)}`)), timeoutMs);
      child.stderr.on('data', (d) => {
        text += d;
        const m = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(text);
        if (m) { clearTimeout(timer); resolve(m[1]); }
      });
      child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Firefox exited (${code}): ${text.slice(-500)}`)); });
    });
    const WebSocket = createRequire(path.join(pageDir, 'package.json'))('ws');
    const ws = new WebSocket(`${url}/session`);
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    const ff = new Firefox(child, ws);
    await ff.send('session.new', { capabilities: {} });
    const tree = await ff.send('browsingContext.getTree', {});
    ff.context = tree.contexts[0].context;
    return ff;
  }

  constructor(child, ws) {
    this.child = child;
    this.ws = ws;
    this.seq = 0;
    this.pending = new Map();
    ws.on('message', (data) => {
      const m = JSON.parse(data);
      const p = m.id && this.pending.get(m.id);
      if (!p) return;
      this.pending.delete(m.id);
      if (m.type === 'error') p.reject(new Error(`${m.error}: ${m.message}`)); else p.resolve(m.result);
    });
  }

  send(method, params, timeoutMs = 30000) {
    return new Promise((resolve, reject) => {
      const id = ++this.seq;
      const timer = setTimeout(() => { this.pending.delete(id); reject(new Error(`${method} timed out`)); }, timeoutMs);
      this.pending.set(id, { resolve: (v) => { clearTimeout(timer); resolve(v); }, reject: (e) => { clearTimeout(timer); reject(e); } });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  async goto(url, viewport) {
    if (viewport) await this.send('browsingContext.setViewport', { context: this.context, viewport, devicePixelRatio: 2 });
    await this.send('browsingContext.navigate', { context: this.context, url, wait: 'complete' });
  }

  // Runs `fn` (a function of one JSON argument) in the page and returns its JSON result.
  async eval(fn, arg) {
    const r = await this.send('script.callFunction', {
      functionDeclaration: `async (json) => JSON.stringify(await (${fn})(JSON.parse(json)))`,
      arguments: [{ type: 'string', value: JSON.stringify(arg === undefined ? null : arg) }],
      target: { context: this.context }, awaitPromise: true, userActivation: true,
    });
    if (r.type === 'exception') throw new Error(`in page: ${r.exceptionDetails.text}`);
    return r.result.value === undefined ? undefined : JSON.parse(r.result.value);
  }

  async screenshot(file) {
    const r = await this.send('browsingContext.captureScreenshot', { context: this.context });
    fs.writeFileSync(file, Buffer.from(r.data, 'base64'));
  }

  async close() {
    try { await this.send('session.end', {}, 5000); } catch { /* going anyway */ }
    try { this.ws.close(); } catch { /* gone */ }
    if (this.child.exitCode === null && this.child.signalCode === null) {
      await new Promise((resolve) => {
        const timer = setTimeout(() => { try { this.child.kill('SIGKILL'); } catch { /* gone */ } }, 3000);
        this.child.once('exit', () => { clearTimeout(timer); resolve(); });
        try { this.child.kill('SIGTERM'); } catch { clearTimeout(timer); resolve(); }
      });
    }
  }
}

module.exports = { Firefox };
