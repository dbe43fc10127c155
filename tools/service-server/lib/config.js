'use strict';
// The configuration file of an installed service (/etc/corvina-service/config.json): read, checked and turned
// into the options the server starts with. A file with anything wrong is refused as a whole, with one line that
// names the key, so a typo never silently leaves a default (an open admin API, no TURN) in place.

const fs = require('fs');
const net = require('net');
const path = require('path');
const tls = require('tls');
const { isObject } = require('./util');
const { mergeUpdate } = require('./http-api');

const DEFAULT_PATH = '/etc/corvina-service/config.json';
// Below this an admin token can be guessed over the network in reasonable time.
const MIN_ADMIN_TOKEN = 16;

class ConfigError extends Error {}

// Field checkers: each returns the value to use or throws ConfigError naming `key`.
const fail = (key, what) => { throw new ConfigError(`${key} ${what}`); };
const text = ({ empty = true, max = 4096 } = {}) => (v, key) => {
  if (typeof v !== 'string') fail(key, 'must be text');
  if (!empty && !v) fail(key, 'must not be empty');
  if (v.length > max) fail(key, 'is too long');
  return v;
};
const absPath = () => (v, key) => {
  text({ empty: false })(v, key);
  if (!path.isAbsolute(v)) fail(key, 'must be an absolute path');
  return path.normalize(v);
};
const integer = (min, max) => (v, key) => {
  if (typeof v !== 'number' || !Number.isInteger(v)) fail(key, 'must be a whole number');
  if (v < min || v > max) fail(key, `must be between ${min} and ${max}`);
  return v;
};
const rate = () => (v, key) => {
  if (v === null) return null;
  if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) fail(key, 'must be a number of at least 0, or null');
  return v;
};
const list = (item, { min = 0 } = {}) => (v, key) => {
  if (!Array.isArray(v)) fail(key, 'must be a list');
  if (v.length < min) fail(key, `needs at least ${min} entr${min === 1 ? 'y' : 'ies'}`);
  return v.map((x, i) => item(x, `${key}[${i}]`));
};
const nullable = (inner) => (v, key) => (v === null ? null : inner(v, key));
const ipAddress = () => (v, key) => {
  text({ empty: false })(v, key);
  if (!net.isIP(v)) fail(key, `is not an IP address: ${v}`);
  return v;
};
const httpOrigin = () => (v, key) => {
  text({ empty: false })(v, key);
  let u;
  try { u = new URL(v); } catch { fail(key, `is not a URL: ${v}`); }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') fail(key, 'must start with http:// or https://');
  // Socket.IO and the API live at the root; a base URL with a path would promise what the server does not do.
  if (u.pathname !== '/' || u.search || u.hash || u.username || u.password) fail(key, 'must be a bare origin like https://files.example.org');
  return u.origin;
};
const turnUrl = () => (v, key) => {
  text({ empty: false, max: 500 })(v, key);
  if (!/^turns?:[^\s]+$/.test(v)) fail(key, `must be a turn: or turns: URL: ${v}`);
  return v;
};
const object = (fields, { required = [] } = {}) => (v, key) => {
  if (!isObject(v)) fail(key || 'the file', key ? 'must be an object' : 'must hold a JSON object');
  const out = {};
  for (const k of Object.keys(v)) {
    if (!fields[k]) fail(key ? `${key}.${k}` : k, 'is not a known setting');
  }
  for (const [k, [check, dflt]] of Object.entries(fields)) {
    const name = key ? `${key}.${k}` : k;
    if (v[k] === undefined) {
      if (required.includes(k)) fail(name, 'is missing');
      out[k] = typeof dflt === 'function' ? dflt() : dflt;
    } else {
      out[k] = check(v[k], name);
    }
  }
  return out;
};

const SCHEMA = object({
  listen: [object({
    address: [ipAddress(), '127.0.0.1'],
    port: [integer(0, 65535), 3000], // 0: any free port (tests)
  }), () => ({ address: '127.0.0.1', port: 3000 })],
  publicUrl: [httpOrigin(), undefined],
  stateDirectory: [absPath(), '/var/lib/corvina-service'],
  // Upgrade packages under packages/ (served as /packages/{file}) and the update answer in update.json.
  updateChannel: [absPath(), undefined],
  adminToken: [(v, key) => {
    text({ max: 500 })(v, key);
    if (v && v.length < MIN_ADMIN_TOKEN) fail(key, `is too short: at least ${MIN_ADMIN_TOKEN} characters, or "" for this machine only`);
    if (/\s/.test(v)) fail(key, 'must not contain spaces');
    return v;
  }, ''],
  turn: [nullable(object({
    urls: [list(turnUrl(), { min: 1 }), undefined],
    secret: [text({ empty: false, max: 500 }), undefined],
    ttl: [integer(60, 7 * 86400), 86400],
  }, { required: ['urls', 'secret'] })), null],
  relayRate: [rate(), 0],
  directRate: [rate(), 1],
  tls: [nullable(object({ cert: [absPath(), undefined], key: [absPath(), undefined] }, { required: ['cert', 'key'] })), null],
  trustedProxies: [list(ipAddress()), () => []],
  joinLimits: [object({
    failedPerAddress: [integer(0, 1e6), 20],
    codeJoinsPerHost: [integer(0, 1e6), 30],
  }), () => ({ failedPerAddress: 20, codeJoinsPerHost: 30 })],
  // Several processes (on one machine or several) sharing one state; null keeps it in the state directory.
  redis: [nullable((v, key) => {
    text({ empty: false, max: 1000 })(v, key);
    let u;
    try { u = new URL(v); } catch { fail(key, `is not a URL: ${v}`); }
    if (u.protocol !== 'redis:' && u.protocol !== 'rediss:') fail(key, 'must start with redis:// or rediss://');
    if (!u.hostname) fail(key, 'names no host');
    if (!/^\/?(\d+)?$/.test(u.pathname)) fail(key, 'may end with a database number only, like redis://127.0.0.1:6379/0');
    return v;
  }), null],
}, { required: ['publicUrl'] });

// Reads and checks the file; throws ConfigError with one line, the file's name first.
function loadConfig(file = DEFAULT_PATH) {
  const where = (msg) => new ConfigError(`${file}: ${msg}`);
  let raw;
  try {
    raw = fs.readFileSync(file, 'utf8');
  } catch (err) {
    throw where(`cannot read it (${err.code || err.message})`);
  }
  let json;
  try {
    json = JSON.parse(raw);
  } catch (err) {
    throw where(`not valid JSON (${err.message})`);
  }
  let cfg;
  try {
    cfg = SCHEMA(json, '');
    if (!cfg.updateChannel) cfg.updateChannel = path.join(cfg.stateDirectory, 'updates');
    cfg.update = readUpdateAnswer(cfg.updateChannel);
    if (cfg.tls) tlsFiles(cfg.tls);
  } catch (err) {
    if (err instanceof ConfigError) throw where(err.message);
    throw err;
  }
  return cfg;
}

// update.json is optional; when present it must be an update answer the admin API would accept.
function readUpdateAnswer(channel) {
  const file = path.join(channel, 'update.json');
  let raw;
  try {
    raw = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw new ConfigError(`updateChannel: cannot read ${file} (${err.code || err.message})`);
  }
  let v;
  try { v = JSON.parse(raw); } catch (err) { throw new ConfigError(`updateChannel: ${file} is not valid JSON (${err.message})`); }
  if (!isObject(v)) throw new ConfigError(`updateChannel: ${file} must hold a JSON object`);
  const known = ['latest', 'url', 'notes', 'md5', 'urgent', 'force'];
  const unknown = Object.keys(v).find((k) => !known.includes(k));
  if (unknown) throw new ConfigError(`updateChannel: ${file}: ${unknown} is not a known field`);
  try {
    mergeUpdate({}, v);
  } catch (err) {
    throw new ConfigError(`updateChannel: ${file}: ${err.message}`);
  }
  return v;
}

// The certificate and key as the server will load them: both readable, and a pair TLS accepts.
function tlsFiles({ cert, key }) {
  const read = (file, name) => {
    try { return fs.readFileSync(file); } catch (err) { throw new ConfigError(`tls.${name}: cannot read ${file} (${err.code || err.message})`); }
  };
  const pair = { cert: read(cert, 'cert'), key: read(key, 'key') };
  try {
    tls.createSecureContext(pair);
  } catch (err) {
    throw new ConfigError(`tls: ${cert} and ${key} are not a usable certificate and key (${err.message})`);
  }
  return pair;
}

// The server's start options for a checked configuration (the same shape the development server's command line
// gives), in production mode: no stand-ins, no coturn of its own, origins from the public URL.
function serverOptions(cfg, { phonePage } = {}) {
  return {
    port: cfg.listen.port,
    host: cfg.listen.address,
    data: cfg.stateDirectory,
    noTurn: !cfg.turn,
    turnUrls: cfg.turn ? cfg.turn.urls : [],
    turnPort: 0,
    turnSecret: cfg.turn ? cfg.turn.secret : '',
    turnTtl: cfg.turn ? cfg.turn.ttl : 86400,
    relayRate: cfg.relayRate,
    directRate: cfg.directRate,
    packages: path.join(cfg.updateChannel, 'packages'),
    update: '',
    initialUpdate: cfg.update || {},
    codeUsedFirst: false,
    adminToken: cfg.adminToken,
    maxFailedJoins: cfg.joinLimits.failedPerAddress,
    maxCodeJoins: cfg.joinLimits.codeJoinsPerHost,
    trustProxies: cfg.trustedProxies,
    production: true,
    publicUrl: cfg.publicUrl,
    tls: cfg.tls,
    redis: cfg.redis || '',
    phonePage,
  };
}

// One line for an operator: what this configuration will do.
function describe(cfg) {
  const listen = `${cfg.listen.address.includes(':') ? `[${cfg.listen.address}]` : cfg.listen.address}:${cfg.listen.port}`;
  return [
    `listen ${listen}${cfg.tls ? ' (TLS)' : ''}`,
    `public ${cfg.publicUrl}`,
    cfg.turn ? `TURN ${cfg.turn.urls.length} URL(s)` : 'no TURN',
    cfg.adminToken ? 'admin API with token' : 'admin API from this machine only',
    cfg.trustedProxies.length ? `proxies ${cfg.trustedProxies.join(' ')}` : 'no proxy',
    cfg.redis ? `state in Redis ${redactedUrl(cfg.redis)}` : `state ${cfg.stateDirectory}`,
  ].join(', ');
}

// A Redis URL for a log line: its password is not for the log.
function redactedUrl(v) {
  const u = new URL(v);
  if (u.password) u.password = '***';
  return u.toString();
}

module.exports = { loadConfig, serverOptions, describe, tlsFiles, ConfigError, DEFAULT_PATH };
