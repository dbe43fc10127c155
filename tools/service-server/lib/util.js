'use strict';
// Small helpers shared by the signalling and HTTP sides: input checking, versions, random codes, body reading.

const crypto = require('crypto');

// Raised for any client input we refuse; the caller turns it into the reply its protocol uses.
class BadInput extends Error {
  constructor(message, status = 400) {
    super(message);
    this.status = status;
  }
}

function isObject(v) {
  return typeof v === 'object' && v !== null && !Array.isArray(v) && !Buffer.isBuffer(v);
}

// An optional text field: absent, null and "" read as undefined; anything but a short string is refused.
function optText(obj, key, max) {
  const v = obj[key];
  if (v === undefined || v === null || v === '') return undefined;
  if (typeof v !== 'string') throw new BadInput(`${key} must be text`);
  if (v.length > max) throw new BadInput(`${key} is too long`);
  return v;
}

function reqText(obj, key, max) {
  const v = optText(obj, key, max);
  if (v === undefined) throw new BadInput(`${key} is required`);
  return v;
}

// Versions are dotted numbers ("1.2", "1.10.3"); anything else parses to null.
function parseVersion(v) {
  if (typeof v !== 'string' || !/^\d{1,9}(\.\d{1,9}){0,5}$/.test(v.trim())) return null;
  return v.trim().split('.').map(Number);
}

// Negative when a < b. Both must be parsed versions; missing parts count as 0.
function compareVersions(a, b) {
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const d = (a[i] || 0) - (b[i] || 0);
    if (d !== 0) return d;
  }
  return 0;
}

// The same 32-letter alphabet the host uses for its codes: no I, O, 0, 1, so a code read aloud survives.
const CODE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';

function randomCode(length) {
  let s = '';
  for (let i = 0; i < length; i++) s += CODE_ALPHABET[crypto.randomInt(CODE_ALPHABET.length)];
  return s;
}

function isLoopbackAddress(addr) {
  if (typeof addr !== 'string') return false;
  const a = addr.startsWith('::ffff:') ? addr.slice(7) : addr;
  return a === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(a);
}

// Reads a request body up to `limit` bytes. Oversized bodies reject with status 413 without buffering the rest.
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      reject(new BadInput('body too large', 413));
      return;
    }
    const chunks = [];
    let size = 0;
    let done = false;
    req.on('data', (chunk) => {
      if (done) return;
      size += chunk.length;
      if (size > limit) {
        done = true;
        reject(new BadInput('body too large', 413));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (!done) {
        done = true;
        resolve(Buffer.concat(chunks));
      }
    });
    const fail = (err) => {
      if (!done) {
        done = true;
        reject(err);
      }
    };
    req.on('error', fail);
    // A client that goes away mid-body may end the request with neither 'end' nor 'error'.
    req.on('close', () => fail(new Error('request closed before its body was complete')));
  });
}

function parseJsonObject(buf) {
  let v;
  try {
    v = JSON.parse(buf.toString('utf8'));
  } catch {
    throw new BadInput('body is not valid JSON');
  }
  if (!isObject(v)) throw new BadInput('body must be a JSON object');
  return v;
}

module.exports = {
  BadInput,
  isObject,
  optText,
  reqText,
  parseVersion,
  compareVersions,
  randomCode,
  isLoopbackAddress,
  readBody,
  parseJsonObject,
};
