'use strict';
// The phone of the data-channel benchmark, built on the phone simulator. It joins the host `--joins` times: every
// join but the last is closed as soon as its channel opens (the host times those openings); the last one carries
// the transfer, in the direction `--direction` names:
//   down: it receives `--bytes`, checks every message against bench/pattern.js, and once all have arrived tells
//         the sender with one text message, {type: "bench-done", bytes, badMessages, firstBad, elapsedMs, cpuMs,
//         maxRssKiB}, and leaves;
//   up:   it waits for the receiver's {type: "bench-go"}, sends `--bytes` in pattern messages of `--message` bytes
//         while at most `--high` bytes are queued (polling bufferedAmount every millisecond: @roamhq/wrtc has no
//         bufferedamountlow event), then reports {type: "bench-sent", bytes, elapsedMs, cpuMs, maxRssKiB} and
//         leaves once the receiver answers {type: "bench-bye"}.
//
// Both hosts of the benchmark (the real one and the Node anchor) are measured against this same phone, so only
// the host's side differs between the two figures of a direction.
//
//   node bench/bench_phone.js --server URL --pair CODE --bytes N [--direction down|up] [--joins K]
//        [--message B] [--high B] [--device-id D] [--timeout-s S]
//
// Standard output: "OPEN <i> <clientId>" per opened channel, "DONE <json>" at the end. Exit 0 on success,
// 1 on failure, a content mismatch or time-out, 2 on bad arguments.

const path = require('node:path');
const { join } = require(path.join(__dirname, '..', 'tools', 'phone-sim', 'phone.js'));
const { MAX_MESSAGE, makeMessage, stamp, PatternCheck } = require('./pattern.js');

function parseArgs(argv) {
  const opts = { joins: 1, deviceId: 'bench-phone', timeoutS: 600, direction: 'down', message: MAX_MESSAGE, high: 2097152 };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${key} needs a value`);
    if (key === '--server') opts.server = value;
    else if (key === '--pair') opts.pair = value;
    else if (key === '--bytes') opts.bytes = Number(value);
    else if (key === '--direction') opts.direction = value;
    else if (key === '--joins') opts.joins = Number(value);
    else if (key === '--message') opts.message = Number(value);
    else if (key === '--high') opts.high = Number(value);
    else if (key === '--device-id') opts.deviceId = value;
    else if (key === '--timeout-s') opts.timeoutS = Number(value);
    else throw new Error(`unknown option ${key}`);
  }
  if (!opts.server || !opts.pair || !(opts.bytes > 0) || !(opts.joins >= 1) || !(opts.timeoutS > 0)
      || !['down', 'up'].includes(opts.direction) || !(opts.message > 0 && opts.message <= MAX_MESSAGE) || !(opts.high >= 0)) {
    throw new Error('usage: bench_phone.js --server URL --pair CODE --bytes N [--direction down|up] [--joins K] '
      + `[--message B (≤ ${MAX_MESSAGE})] [--high B] [--device-id D] [--timeout-s S]`);
  }
  return opts;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves with the first text message of `type`; rejects when the phone closes first.
function nextOfType(phone, type) {
  return new Promise((resolve, reject) => {
    const onClose = ({ reason }) => { phone.off('message', onMessage); reject(new Error(`phone closed while waiting for ${type}: ${reason}`)); };
    const onMessage = (msg) => {
      if (msg.type !== type) return;
      phone.off('message', onMessage);
      phone.off('close', onClose);
      resolve(msg);
    };
    phone.on('message', onMessage);
    phone.once('close', onClose);
  });
}

async function receive(phone, opts) {
  const check = new PatternCheck();
  let firstAt = 0;
  let cpuAtFirst = null;
  await new Promise((resolve, reject) => {
    phone.on('close', ({ reason }) => reject(new Error(`phone closed before all bytes arrived: ${reason} (${check.bytes} bytes)`)));
    phone.on('message', (msg) => {
      if (!msg.binary) return;
      if (!firstAt) {
        firstAt = performance.now();
        cpuAtFirst = process.cpuUsage();
      }
      check.add(msg.binary);
      if (check.bytes >= opts.bytes) resolve();
    });
  });
  const cpu = process.cpuUsage(cpuAtFirst);
  const report = {
    type: 'bench-done',
    ...check.report(),
    elapsedMs: performance.now() - firstAt,
    cpuMs: (cpu.user + cpu.system) / 1000,
    maxRssKiB: process.resourceUsage().maxRSS,
  };
  // Sent whatever the content was: the sender judges it, and a mismatch also fails this script.
  phone.send(report);
  process.stdout.write(`DONE ${JSON.stringify(report)}\n`);
  // The report must leave before the connection closes.
  await phone.drain(0, { timeoutMs: 5000 }).catch(() => {});
  await sleep(200);
  if (!check.ok) throw new Error(`${check.bad} message(s) differed from the pattern, the first: ${JSON.stringify(check.firstBad)}`);
}

async function send(phone, opts) {
  await nextOfType(phone, 'bench-go');
  const message = makeMessage(opts.message);
  const cpu0 = process.cpuUsage();
  const t0 = performance.now();
  let sent = 0;
  for (let index = 0; sent < opts.bytes; index++) {
    await phone.drain(opts.high, { timeoutMs: opts.timeoutS * 1000, pollMs: 1 });
    const n = Math.min(opts.message, opts.bytes - sent);
    const piece = n === message.length ? message : message.subarray(0, n);
    stamp(piece, index);
    phone.sendBinary(piece);
    sent += n;
  }
  const bye = nextOfType(phone, 'bench-bye');
  bye.catch(() => {}); // a close while draining is the drain's failure, reported there
  await phone.drain(0, { timeoutMs: opts.timeoutS * 1000, pollMs: 1 });
  const cpu = process.cpuUsage(cpu0);
  const report = {
    type: 'bench-sent',
    bytes: sent,
    elapsedMs: performance.now() - t0,
    cpuMs: (cpu.user + cpu.system) / 1000,
    maxRssKiB: process.resourceUsage().maxRSS,
  };
  phone.send(report);
  process.stdout.write(`DONE ${JSON.stringify(report)}\n`);
  // The receiver's figures are complete once the report arrives; the answer only says the report got there, so
  // leaving without it (after 10 s) is no failure of the transfer.
  await Promise.race([bye.catch(() => {}), sleep(10000)]);
}

async function main(opts) {
  const joinOptions = { server: opts.server, pairCode: opts.pair, name: 'bench', statsIntervalMs: 0, timeoutMs: 30000 };
  // Connections only timed for their opening: a fresh device id each, as separate phones would be.
  for (let i = 1; i < opts.joins; i++) {
    const phone = await join({ ...joinOptions, deviceId: `${opts.deviceId}-${i}` });
    process.stdout.write(`OPEN ${i} ${phone.clientId}\n`);
    await phone.close();
    // Lets the host see this phone leave before the next one arrives, so openings do not overlap.
    await sleep(300);
  }

  const phone = await join({ ...joinOptions, deviceId: `${opts.deviceId}-${opts.joins}` });
  process.stdout.write(`OPEN ${opts.joins} ${phone.clientId}\n`);
  try {
    await (opts.direction === 'down' ? receive(phone, opts) : send(phone, opts));
  } finally {
    await phone.close();
  }
}

require('./script_main').runScript('bench_phone', parseArgs, main);
