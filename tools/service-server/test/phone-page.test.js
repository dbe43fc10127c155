'use strict';
// The phone page under /tool: the built files with their types, the form page when nothing is built, and nothing
// outside the build's own flat files.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { createPhonePage } = require('../lib/phone-page');

async function serve(dist, t) {
  const page = createPhonePage({ dist });
  const server = http.createServer((req, res) => { if (!page(req, res)) res.writeHead(599).end('fell through'); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => server.close(r)));
  const base = `http://127.0.0.1:${server.address().port}`;
  return (p, method = 'GET') => new Promise((resolve, reject) => {
    // Raw paths: fetch would normalise away the "..".
    const req = http.request(`${base}${p}`, { method, path: p }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'] || '', length: res.headers['content-length'],
        csp: res.headers['content-security-policy'] || '', body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('serves the built page, its script and styles, and nothing else', async (t) => {
  const dist = fs.mkdtempSync(path.join(os.tmpdir(), 'phone-page-'));
  t.after(() => fs.rmSync(dist, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dist, 'index.html'), '<!doctype html><input id="pair">');
  fs.writeFileSync(path.join(dist, 'app.js'), 'void 0;');
  fs.writeFileSync(path.join(dist, 'style.css'), 'body{}');
  fs.writeFileSync(path.join(dist, 'manifest.webmanifest'), '{"display":"standalone"}');
  fs.writeFileSync(path.join(dist, 'icon.svg'), '<svg/>');
  fs.writeFileSync(path.join(dist, 'icon-192.png'), 'PNG');
  fs.writeFileSync(path.join(dist, '.hidden.js'), 'secret');
  const get = await serve(dist, t);
  const cases = [
    // [path, method, status, type prefix, body]
    ['/tool', 'GET', 200, 'text/html', '<!doctype html><input id="pair">'],
    ['/tool/', 'GET', 200, 'text/html', '<!doctype html><input id="pair">'],
    ['/tool?p=AB12CD&s=TOKEN234', 'GET', 200, 'text/html', '<!doctype html><input id="pair">'],
    ['/tool/app.js', 'GET', 200, 'text/javascript', 'void 0;'],
    ['/tool/style.css', 'GET', 200, 'text/css', 'body{}'],
    ['/tool/app.js', 'HEAD', 200, 'text/javascript', ''],
    ['/tool/manifest.webmanifest', 'GET', 200, 'application/manifest+json', '{"display":"standalone"}'],
    ['/tool/icon.svg', 'GET', 200, 'image/svg+xml', '<svg/>'],
    ['/tool/icon-192.png', 'GET', 200, 'image/png', 'PNG'],
    ['/tool/missing.js', 'GET', 404, 'text/plain', 'not found'],
    ['/tool/.hidden.js', 'GET', 404, 'text/plain', 'not found'],
    ['/tool/../server.js', 'GET', 599, '', 'fell through'], // the URL is /server.js: not the page's
    ['/tool/%2e%2e%2fserver.js', 'GET', 404, 'text/plain', 'not found'],
    ['/tool/app.exe', 'GET', 404, 'text/plain', 'not found'],
    ['/toolbox', 'GET', 599, '', 'fell through'],
    ['/tool', 'POST', 599, '', 'fell through'],
  ];
  for (const [p, method, status, type, body] of cases) {
    const r = await get(p, method);
    assert.equal(r.status, status, `${method} ${p}`);
    assert.ok(r.type.startsWith(type), `${method} ${p}: ${r.type}`);
    assert.equal(r.body, body, `${method} ${p}`);
  }
  assert.equal((await get('/tool/app.js', 'HEAD')).length, '7');
});

test('without a build the page still offers the pairing-code form', async (t) => {
  const get = await serve(path.join(os.tmpdir(), 'phone-page-never-built-here'), t);
  const r = await get('/tool?p=AB12CD');
  assert.equal(r.status, 200);
  assert.match(r.type, /^text\/html/);
  assert.match(r.body, /<input id="p" name="p"/);
  assert.equal((await get('/tool/app.js')).status, 404);
});

test('every answer forbids inline and foreign script; connections stay on this server, media may come from the LAN', async (t) => {
  const dist = fs.mkdtempSync(path.join(os.tmpdir(), 'phone-page-'));
  t.after(() => fs.rmSync(dist, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dist, 'index.html'), '<!doctype html>');
  fs.writeFileSync(path.join(dist, 'app.js'), 'void 0;');
  const built = await serve(dist, t);
  const unbuilt = await serve(path.join(os.tmpdir(), 'phone-page-never-built-here'), t);
  const policy = (csp) => Object.fromEntries(csp.split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));
  for (const [get, p] of [[built, '/tool?p=AB12CD&c=K7M2'], [built, '/tool/app.js'], [built, '/tool/missing.js'], [unbuilt, '/tool']]) {
    const csp = policy((await get(p)).csp);
    assert.deepEqual(csp['default-src'], ["'none'"], p);
    assert.deepEqual(csp['script-src'] || ["'none'"], get === built ? ["'self'"] : ["'none'"], p);
    assert.deepEqual(csp['connect-src'] || ["'none'"], get === built ? ["'self'"] : ["'none'"], p);
    assert.deepEqual(csp['frame-ancestors'], ["'none'"], p);
  }
  const page = policy((await built('/tool')).csp);
  assert.deepEqual(page['media-src'], ["'self'", 'blob:', 'http:']);
  assert.deepEqual(page['img-src'], ["'self'", 'data:', 'blob:']);
});
