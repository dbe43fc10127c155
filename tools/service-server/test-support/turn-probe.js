'use strict';
// A minimal TURN client: one Allocate over UDP with long-term credentials, enough to prove that a TURN
// server accepts the credentials we hand out.

const crypto = require('node:crypto');
const dgram = require('node:dgram');

const MAGIC = 0x2112a442;
const ALLOCATE = 0x0003;
const ATTR = { USERNAME: 0x0006, MESSAGE_INTEGRITY: 0x0008, ERROR_CODE: 0x0009, REALM: 0x0014, NONCE: 0x0015, REQUESTED_TRANSPORT: 0x0019 };

function attr(type, value) {
  const head = Buffer.alloc(4);
  head.writeUInt16BE(type, 0);
  head.writeUInt16BE(value.length, 2);
  return Buffer.concat([head, value, Buffer.alloc((4 - (value.length % 4)) % 4)]);
}

function message(attrs, key) {
  const head = Buffer.alloc(20);
  head.writeUInt16BE(ALLOCATE, 0);
  head.writeUInt32BE(MAGIC, 4);
  crypto.randomBytes(12).copy(head, 8);
  let body = Buffer.concat(attrs);
  if (key) {
    // The integrity covers the message with its length already counting the 24-byte attribute itself.
    head.writeUInt16BE(body.length + 24, 2);
    const mac = crypto.createHmac('sha1', key).update(Buffer.concat([head, body])).digest();
    body = Buffer.concat([body, attr(ATTR.MESSAGE_INTEGRITY, mac)]);
  }
  head.writeUInt16BE(body.length, 2);
  return Buffer.concat([head, body]);
}

function parse(buf) {
  const out = { type: buf.readUInt16BE(0), attrs: {} };
  for (let i = 20; i + 4 <= buf.length;) {
    const type = buf.readUInt16BE(i);
    const len = buf.readUInt16BE(i + 2);
    out.attrs[type] = buf.subarray(i + 4, i + 4 + len);
    i += 4 + len + ((4 - (len % 4)) % 4);
  }
  const err = out.attrs[ATTR.ERROR_CODE];
  out.error = err ? err[2] * 100 + err[3] : 0;
  return out;
}

// UDP, and a server that may still be starting: send again every 300 ms until an answer or the time is up.
function exchange(sock, port, msg, timeoutMs) {
  return new Promise((resolve, reject) => {
    const send = () => sock.send(msg, port, '127.0.0.1');
    const resend = setInterval(send, 300);
    const timer = setTimeout(() => { clearInterval(resend); reject(new Error('no TURN answer')); }, timeoutMs);
    const onMessage = (m) => {
      // A late answer to an earlier resend belongs to another transaction.
      if (m.length < 20 || !m.subarray(8, 20).equals(msg.subarray(8, 20))) return;
      sock.off('message', onMessage);
      clearTimeout(timer);
      clearInterval(resend);
      resolve(parse(m));
    };
    sock.on('message', onMessage);
    send();
  });
}

// Resolves with 0 when the allocation succeeds, else the TURN error code (401 for refused credentials).
async function allocate(port, username, password, timeoutMs = 3000) {
  const sock = dgram.createSocket('udp4');
  try {
    await new Promise((resolve) => sock.bind(0, '127.0.0.1', resolve));
    const udp = attr(ATTR.REQUESTED_TRANSPORT, Buffer.from([17, 0, 0, 0]));
    const challenge = await exchange(sock, port, message([udp]), timeoutMs);
    if (challenge.error !== 401) throw new Error(`expected a 401 challenge, got ${challenge.error}`);
    const realm = challenge.attrs[ATTR.REALM];
    const nonce = challenge.attrs[ATTR.NONCE];
    const key = crypto.createHash('md5').update(`${username}:${realm}:${password}`).digest();
    const answer = await exchange(sock, port, message([
      udp, attr(ATTR.USERNAME, Buffer.from(username)), attr(ATTR.REALM, realm), attr(ATTR.NONCE, nonce),
    ], key), timeoutMs);
    return answer.error;
  } finally {
    sock.close();
  }
}

module.exports = { allocate };
