'use strict';
// The HTTP side on the same port as Socket.IO: the API hosts call, upgrade packages, a tiny download page,
// and the admin API (/dev/...) that answers this machine, or whoever holds the admin token.

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { BadInput, isObject, optText, reqText, readBody, parseJsonObject, parseVersion, compareVersions, isLoopbackAddress } = require('./util');
const { MAX_SHARES } = require('./service');

const MIB = 1024 * 1024;
const JSON_LIMIT = MIB;
const LOG_LIMIT = 20 * MIB;
const LOG_TAIL_CHARS = 2000;

function createRequestHandler({ service, store, config, log }) {
  const md5Cache = new Map(); // file -> { key, md5 }
  let release = null; // { name: "{version}/{file name}", file } from POST /dev/release

  function packagePath(name) {
    // Only plain file names inside the packages folder; no sub-folders, no way out of it.
    let decoded;
    try { decoded = decodeURIComponent(name); } catch { return null; }
    if (!decoded || decoded !== path.basename(decoded) || decoded.startsWith('.')) return null;
    const file = path.join(config.packagesDir, decoded);
    try {
      return fs.statSync(file).isFile() ? file : null;
    } catch {
      return null;
    }
  }

  async function md5Of(file) {
    const st = fs.statSync(file);
    const key = `${st.size}:${st.mtimeMs}`;
    const hit = md5Cache.get(file);
    if (hit && hit.key === key) return hit.md5;
    const hash = crypto.createHash('md5');
    await new Promise((resolve, reject) => fs.createReadStream(file).on('data', (d) => hash.update(d)).on('end', resolve).on('error', reject));
    const md5 = hash.digest('hex');
    md5Cache.set(file, { key, md5 });
    return md5;
  }

  async function updateAnswer(version) {
    const u = config.update;
    const v = parseVersion(version);
    const latest = parseVersion(u.latest);
    const answer = {
      latest: u.latest,
      needUpdate: !!(v && latest && compareVersions(v, latest) < 0),
      urgent: u.urgent,
      force: u.force || service.versionBlocked(version),
      notes: u.notes,
    };
    if (u.url) {
      answer.url = u.url;
      // Without a configured checksum, take it from the package we serve, so a demo needs no hand-made MD5.
      let md5 = u.md5;
      if (md5 === undefined && u.url.startsWith('/packages/')) {
        const file = packagePath(u.url.slice('/packages/'.length));
        md5 = file ? await md5Of(file) : undefined;
      }
      if (md5) answer.md5 = md5;
    }
    return answer;
  }

  const routes = {
    'GET /': (req, res) => downloadPage(res, config.packagesDir, config.production ? '下载' : '开发服务器'),

    'GET /api/turn': (req, res) => {
      const creds = service.turnFor('mirohost');
      if (!creds) return sendJson(res, 503, { ok: false, error: 'TURN 未启用' });
      sendJson(res, 200, { ok: true, ...creds, ttl: config.turn.ttl });
    },

    'POST /api/shares/sync': async (req, res) => {
      const body = parseJsonObject(await readBody(req, JSON_LIMIT));
      const deviceId = reqText(body, 'deviceId', 200);
      const hostToken = reqText(body, 'hostToken', 200);
      if (!Array.isArray(body.shares) || body.shares.length > MAX_SHARES || !body.shares.every(isObject)) {
        throw new BadInput('shares must be a list of objects');
      }
      const rec = await store.host(deviceId);
      if (!rec) throw new BadInput('设备未注册', 403);
      if (!safeEqual(rec.hostToken, hostToken)) throw new BadInput('设备令牌不匹配', 403);
      await store.updateHost(deviceId, { shares: body.shares });
      log(`shares synced for ${deviceId}: ${body.shares.length}`);
      sendJson(res, 200, { ok: true, count: body.shares.length });
    },

    'POST /log-upload': async (req, res, url) => {
      const body = await readBody(req, LOG_LIMIT);
      const q = (k) => String(url.searchParams.get(k) || '').slice(0, 200);
      const logId = await store.addLog({ deviceId: q('deviceId'), version: q('version'), platform: q('platform') }, body);
      log(`log uploaded: ${logId} (${body.length} bytes from ${q('deviceId') || '?'})`);
      sendJson(res, 200, { ok: true, logId });
    },

    'GET /update-check': async (req, res, url) => {
      sendJson(res, 200, await updateAnswer(url.searchParams.get('version') || ''));
    },

    'GET /dev/state': async (req, res) => {
      const logs = await Promise.all((await store.logs()).map(async (l) => ({ ...l, tail: await store.logTail(l.logId, LOG_TAIL_CHARS) })));
      sendJson(res, 200, {
        maintenance: config.maintenance,
        versionBlock: config.versionBlock && { minVersion: config.versionBlock.minVersion, reason: config.versionBlock.reason },
        update: config.update,
        directRate: config.directRate,
        turn: config.turn && { available: config.turn.available(), urls: config.turn.urls, relayRate: config.turn.relayRate, ttl: config.turn.ttl, coturn: config.turn.coturnInfo() },
        ...(await service.snapshot()),
        logs,
      });
    },

    'POST /dev/maintenance': (req, res, url, body) => {
      if (typeof body.enabled !== 'boolean') throw new BadInput('enabled must be true or false');
      service.setMaintenance(body.enabled, optText(body, 'message', 500) || '');
      sendJson(res, 200, { ok: true, maintenance: config.maintenance });
    },

    'POST /dev/version-block': async (req, res, url, body) => {
      const minVersion = optText(body, 'minVersion', 40);
      const reason = optText(body, 'reason', 40) || 'VERSION_BLOCKED';
      if (!['VERSION_BLOCKED', 'VERSION_NOT_SUPPORTED'].includes(reason)) throw new BadInput('reason must be VERSION_BLOCKED or VERSION_NOT_SUPPORTED');
      let block = null;
      if (minVersion !== undefined) {
        const min = parseVersion(minVersion);
        if (!min) throw new BadInput('minVersion must look like 1.2');
        block = { minVersion, min, reason };
      }
      sendJson(res, 200, { ok: true, dropped: await service.setVersionBlock(block) });
    },

    'POST /dev/reset': async (req, res, url, body) => {
      sendJson(res, 200, { ok: true, online: await service.requestReset(reqText(body, 'deviceId', 200)) });
    },

    'POST /dev/pair-code': async (req, res, url, body) => {
      sendJson(res, 200, { ok: true, pairCode: await service.changePairCode(reqText(body, 'deviceId', 200)) });
    },

    'POST /dev/kick-host': async (req, res, url, body) => {
      await service.kickHost(reqText(body, 'deviceId', 200), optText(body, 'reason', 500), body.disconnect === true);
      sendJson(res, 200, { ok: true });
    },

    'POST /dev/upgrade-notify': async (req, res, url, body) => {
      const latest = optText(body, 'latest', 40) || config.update.latest;
      sendJson(res, 200, { ok: true, notified: await service.tellHosts('upgrade:notify', optText(body, 'deviceId', 200), { latest }) });
    },

    'POST /dev/upgrade-confirm': async (req, res, url, body) => {
      const latest = optText(body, 'latest', 40) || config.update.latest;
      sendJson(res, 200, { ok: true, notified: await service.tellHosts('upgrade:confirmed', optText(body, 'deviceId', 200), { latest }) });
    },

    // A release from a ZIP on this machine's disk: the update check announces it to older versions, with its
    // MD5, and serves it under /releases/. The file is read where it lies, never copied.
    'POST /dev/release': async (req, res, url, body) => {
      const version = reqText(body, 'version', 40);
      if (!parseVersion(version)) throw new BadInput('version must look like 1.2');
      const file = reqText(body, 'file', 4000);
      if (!path.isAbsolute(file)) throw new BadInput('file must be an absolute path');
      let st;
      try { st = fs.statSync(file); } catch { throw new BadInput('file not found'); }
      if (!st.isFile()) throw new BadInput('file is not a regular file');
      const head = Buffer.alloc(4);
      const fd = fs.openSync(file, 'r');
      try { fs.readSync(fd, head, 0, 4, 0); } finally { fs.closeSync(fd); }
      if (head.readUInt32LE(0) !== 0x04034b50 && head.readUInt32LE(0) !== 0x06054b50) throw new BadInput('file is not a ZIP');
      const name = `${version}/${path.basename(file)}`;
      release = { name, file };
      const md5 = await md5Of(file);
      const next = { latest: version, url: `/releases/${version}/${encodeURIComponent(path.basename(file))}`, md5 };
      for (const k of ['urgent', 'force', 'notes']) if (body[k] !== undefined) next[k] = body[k];
      config.update = mergeUpdate({ ...config.update, urgent: false, force: false, notes: '' }, next);
      log(`release ${version}: ${file} (${st.size} bytes, md5 ${md5})`);
      sendJson(res, 200, { ok: true, update: config.update });
    },

    'POST /dev/update': (req, res, url, body) => {
      config.update = mergeUpdate(config.update, body);
      sendJson(res, 200, { ok: true, update: config.update });
    },
  };

  async function route(req, res) {
    let url;
    try {
      url = new URL(req.url, 'http://localhost');
    } catch {
      throw new BadInput('bad request target');
    }
    const p = url.pathname;
    if (p.startsWith('/dev/')) adminGate(req, config.adminToken);

    if (p.startsWith('/packages/') && (req.method === 'GET' || req.method === 'HEAD')) {
      const file = packagePath(p.slice('/packages/'.length));
      if (!file) throw new BadInput('not found', 404);
      return sendFile(req, res, file);
    }
    if (p.startsWith('/releases/') && (req.method === 'GET' || req.method === 'HEAD')) {
      let name;
      try { name = decodeURIComponent(p.slice('/releases/'.length)); } catch { name = null; }
      if (!release || name !== release.name || !fs.existsSync(release.file)) throw new BadInput('not found', 404);
      return sendFile(req, res, release.file);
    }
    if (p.startsWith('/dev/logs/') && req.method === 'GET') {
      const body = await store.logBody(p.slice('/dev/logs/'.length));
      if (!body) throw new BadInput('not found', 404);
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': body.length, 'Cache-Control': 'no-store' });
      return void res.end(body);
    }

    const handler = routes[`${req.method} ${p}`];
    if (!handler) {
      const known = Object.keys(routes).some((k) => k.endsWith(` ${p}`));
      throw new BadInput(known ? 'method not allowed' : 'not found', known ? 405 : 404);
    }
    let body;
    if (p.startsWith('/dev/') && req.method === 'POST') {
      const raw = await readBody(req, JSON_LIMIT);
      body = raw.length ? parseJsonObject(raw) : {};
    }
    await handler(req, res, url, body);
  }

  return (req, res) => {
    route(req, res).catch((err) => {
      const status = err instanceof BadInput ? err.status : 500;
      if (status === 500) log(`error in ${req.method} ${req.url}: ${err && err.stack}`);
      if (res.headersSent) return void res.destroy();
      if (status === 413) {
        // Answer at once but keep swallowing the upload: closing on a client still sending makes it lose the answer.
        // A client that keeps going for long is cut off.
        const cutOff = setTimeout(() => req.destroy(), 30000);
        req.once('end', () => clearTimeout(cutOff)).resume();
      }
      sendJson(res, status, { ok: false, error: status === 500 ? 'internal error' : err.message });
    });
  };
}

// The admin API changes and reveals server state. Without a token only this machine may use it, and not through a
// browser: a web page could otherwise reach it by DNS rebinding or a cross-site POST. With a token, any address
// that sends it may (a server run for others, administered from elsewhere); never a browser.
function adminGate(req, token) {
  // Browsers send Origin with every cross-site POST and CORS request; command-line clients and tests do not.
  if (req.headers.origin !== undefined) throw new BadInput('admin API is not for browsers', 403);
  if (token) {
    const m = /^Bearer (.+)$/.exec(String(req.headers.authorization || ''));
    if (!m || !sameSecret(m[1], token)) throw new BadInput('admin API needs its token', 401);
    return;
  }
  if (!isLoopbackAddress(req.socket.remoteAddress)) throw new BadInput('admin API answers loopback only', 403);
  // A reverse proxy on this machine connects from loopback on behalf of anyone; what it forwards is not local.
  if (['x-forwarded-for', 'x-forwarded-proto', 'x-forwarded-host', 'forwarded', 'x-real-ip'].some((h) => req.headers[h] !== undefined)) {
    throw new BadInput('admin API answers this machine only, not through a proxy', 403);
  }
  const host = String(req.headers.host || '').replace(/:\d+$/, '').replace(/^\[|\]$/g, '');
  if (!(host === 'localhost' || isLoopbackAddress(host))) throw new BadInput('admin API needs a loopback Host', 403);
}

// Compared in constant time, whatever the lengths: digests of both are.
function sameSecret(given, expected) {
  const digest = (t) => crypto.createHash('sha256').update(String(t)).digest();
  return crypto.timingSafeEqual(digest(given), digest(expected));
}

function mergeUpdate(current, body) {
  const next = { ...current };
  if (body.latest !== undefined) {
    if (!parseVersion(body.latest)) throw new BadInput('latest must look like 1.2');
    next.latest = body.latest;
  }
  if (body.url !== undefined) {
    if (body.url !== null && (typeof body.url !== 'string' || !body.url.startsWith('/') || body.url.length > 500)) {
      throw new BadInput('url must be a path starting with / or null');
    }
    next.url = body.url || null;
  }
  if (body.notes !== undefined) {
    if (typeof body.notes !== 'string' || body.notes.length > 5000) throw new BadInput('notes must be text');
    next.notes = body.notes;
  }
  // undefined = take it from the served package; "" or null = announce no checksum.
  if (body.md5 !== undefined) {
    if (body.md5 !== null && (typeof body.md5 !== 'string' || !/^([0-9a-fA-F]{32})?$/.test(body.md5))) {
      throw new BadInput('md5 must be 32 hex digits, "" or null');
    }
    next.md5 = body.md5 === null ? '' : body.md5;
  }
  for (const k of ['urgent', 'force']) {
    if (body[k] !== undefined) {
      if (typeof body[k] !== 'boolean') throw new BadInput(`${k} must be true or false`);
      next[k] = body[k];
    }
  }
  return next;
}

function safeEqual(a, b) {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

function sendJson(res, status, obj) {
  const body = JSON.stringify(obj);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
  });
  res.end(body);
}

function sendFile(req, res, file) {
  const size = fs.statSync(file).size;
  res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': size });
  if (req.method === 'HEAD') return void res.end();
  fs.createReadStream(file).on('error', () => res.destroy()).pipe(res);
}

function downloadPage(res, packagesDir, heading) {
  let files = [];
  try {
    files = fs.readdirSync(packagesDir).filter((f) => !f.startsWith('.'));
  } catch { /* no packages folder yet */ }
  const esc = (s) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
  const items = files.map((f) => `<li><a href="/packages/${encodeURIComponent(f)}">${esc(f)}</a></li>`).join('') || '<li>暂无安装包</li>';
  const html = `<!doctype html><meta charset="utf-8"><title>下载</title><h1>${esc(heading)}</h1><section id="download"><h2>下载</h2><ul>${items}</ul></section>`;
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(html) });
  res.end(html);
}

module.exports = { createRequestHandler, mergeUpdate };
