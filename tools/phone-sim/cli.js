#!/usr/bin/env node
'use strict';
// The phone simulator from the command line: joins a host by pairing code, sends each line of standard input
// as one control message (verbatim, so malformed input can be tried too) and prints each received text message
// as one JSON line on standard output; binary messages print as {"binary": <length>}. Everything else (progress,
// errors) goes to standard error, so standard output stays machine-readable.
//
// Exit codes: 0 after standard input ended (and a short grace for replies) or on SIGTERM/SIGINT; 1 when the join
// fails; 2 for bad arguments; 3 when the phone was closed from the other side (kicked, host offline, server gone).

const { parseArgs } = require('node:util');
const readline = require('node:readline');
const { join } = require('./phone');

const USAGE = `usage: node tools/phone-sim/cli.js --server URL --pair CODE [--code C] [--share T] [--device-id D] [--name N]
                                  [--relay] [--timeout SECONDS] [--grace SECONDS]
  --server     service server base URL (default http://127.0.0.1:3000)
  --pair       the host's pairing code
  --code       activation code to join with
  --share      share token to join with
  --device-id  the phone's device id
  --name       the phone's display name
  --relay      relay-only: ICE through the server's TURN only
  --timeout    join time limit in seconds (default 30)
  --grace      seconds to wait for replies after standard input ends (default 1)`;

function fail(code, text) {
  process.stderr.write(`${text}\n`);
  process.exit(code);
}

let args;
try {
  args = parseArgs({
    options: {
      server: { type: 'string', default: 'http://127.0.0.1:3000' },
      pair: { type: 'string' },
      code: { type: 'string' },
      share: { type: 'string' },
      'device-id': { type: 'string' },
      name: { type: 'string' },
      relay: { type: 'boolean', default: false },
      timeout: { type: 'string', default: '30' },
      grace: { type: 'string', default: '1' },
      help: { type: 'boolean', default: false },
    },
  }).values;
} catch (e) {
  fail(2, `${e.message}\n${USAGE}`);
}
if (args.help) fail(0, USAGE);
if (!args.pair) fail(2, `--pair is required\n${USAGE}`);
const timeoutMs = Number(args.timeout) * 1000;
const graceMs = Number(args.grace) * 1000;
if (!(timeoutMs > 0) || !(graceMs >= 0)) fail(2, `--timeout and --grace take a number of seconds\n${USAGE}`);

const note = (text) => process.stderr.write(`phone-sim: ${text}\n`);
let phone = null;
let exiting = false;
const lines = []; // read before the channel opened
let inputEnded = false;

async function exit(code) {
  if (exiting) return;
  exiting = true;
  if (phone) await phone.close();
  process.exitCode = code;
  // Waits for stdout to drain; the WebRTC threads would otherwise keep the process alive.
  process.stdout.write('', () => process.exit(code));
}

function sendLine(line) {
  if (!line.trim()) return;
  try {
    phone.send(line);
  } catch (e) {
    note(`line not sent: ${e.message}`);
  }
}

function afterInput() {
  note(`standard input ended; leaving in ${graceMs / 1000} s`);
  setTimeout(() => exit(0), graceMs);
}

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (line) => { if (phone) sendLine(line); else lines.push(line); });
input.on('close', () => {
  inputEnded = true;
  if (phone) afterInput();
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => { note(`${sig}: leaving`); exit(0); });

join({
  server: args.server,
  pairCode: args.pair,
  activationCode: args.code,
  shareToken: args.share,
  deviceId: args['device-id'],
  name: args.name,
  relayOnly: args.relay,
  timeoutMs,
  log: note,
}).then((p) => {
  if (exiting) { p.close(); return; }
  phone = p;
  note(`joined as ${p.clientId}; channel open`);
  p.on('message', (m) => process.stdout.write(`${JSON.stringify(m.binary ? { binary: m.binary.length } : m)}\n`));
  p.on('kicked', ({ permanent }) => note(`kicked${permanent ? ' permanently' : ''}`));
  p.on('channel-close', () => note('data channel closed'));
  p.on('channel-open', () => note('data channel open again'));
  p.on('close', ({ reason }) => { if (!exiting) { note(reason); exit(3); } });
  for (const line of lines.splice(0)) sendLine(line);
  if (inputEnded) afterInput();
}, (e) => {
  if (!exiting) fail(1, `phone-sim: ${e.message}`);
});
