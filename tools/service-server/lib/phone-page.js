'use strict';
// Serves the browser phone page under /tool: the share link "/tool?p={pairCode}&s={token}" and the bare "/tool"
// with its pairing-code form. The page is built into tools/phone-page/dist by the project's scripts; without a
// build a plain page says so and still offers the form, so a link never ends on an error.
//
// Every answer carries a strict Content-Security-Policy: the page's own script only, never an inline one, so a
// file or folder name, a poster or a share's remark the page shows can never run script in the administrator's
// browser. Connections go to this server only (Socket.IO's WebSocket included: 'self' covers ws: on the same
// host and port). Media may also come over plain HTTP from elsewhere: the PC's LAN stream addresses are known only
// to the page, and a video can run no script.

const fs = require('fs');
const path = require('path');

const DEFAULT_DIST = path.join(__dirname, '..', '..', 'phone-page', 'dist');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.map': 'application/json; charset=utf-8',
  '.webmanifest': 'application/manifest+json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

const CSP = [
  "default-src 'none'", "script-src 'self'", "style-src 'self'", "img-src 'self' data: blob:",
  "media-src 'self' blob: http:", "connect-src 'self'", "manifest-src 'self'", "base-uri 'none'",
  "form-action 'self'", "frame-ancestors 'none'",
].join('; ');
// The fallback page has no script at all and keeps its few styles inline.
const CSP_UNBUILT = "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

const UNBUILT = `<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><title>连接电脑</title></head>
<body style="font-family:system-ui,sans-serif;max-width:420px;margin:10vh auto;padding:0 16px;color:#1f2329">
<h1 style="font-size:20px">连接电脑</h1>
<p style="color:#6b7280">网页尚未构建（在项目目录运行 scripts/install-deps.sh）。</p>
<form method="get" action="/tool"><label for="p">配对码</label><br>
<input id="p" name="p" required style="font-size:17px;padding:8px;width:100%"></form>
</body></html>
`;

// Returns handle(req, res) → true when it answered the request.
function createPhonePage({ dist = DEFAULT_DIST } = {}) {
  return function handle(req, res) {
    if (req.method !== 'GET' && req.method !== 'HEAD') return false;
    let p;
    try {
      p = new URL(req.url, 'http://localhost').pathname;
    } catch {
      return false;
    }
    if (p !== '/tool' && !p.startsWith('/tool/')) return false;
    const name = p === '/tool' || p === '/tool/' ? 'index.html' : p.slice('/tool/'.length);
    const type = TYPES[path.extname(name)];
    // Only the build's own flat files: no folders, no hidden files.
    if (!type || name !== path.basename(name) || name.startsWith('.')) {
      send(req, res, 404, 'text/plain; charset=utf-8', 'not found');
      return true;
    }
    let body;
    try {
      body = fs.readFileSync(path.join(dist, name));
    } catch {
      if (name === 'index.html') send(req, res, 200, TYPES['.html'], UNBUILT, CSP_UNBUILT);
      else send(req, res, 404, 'text/plain; charset=utf-8', 'not found');
      return true;
    }
    send(req, res, 200, type, body);
    return true;
  };
}

function send(req, res, status, type, body, csp = CSP) {
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(body);
  // The page is small and changes with every build: always fetched fresh.
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': buf.length, 'Cache-Control': 'no-cache',
    'Content-Security-Policy': csp, 'X-Content-Type-Options': 'nosniff', 'Referrer-Policy': 'no-referrer' });
  res.end(req.method === 'HEAD' ? undefined : buf);
}

module.exports = { createPhonePage, CSP };
