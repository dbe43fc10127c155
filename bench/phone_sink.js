'use strict';
// The receiving phone of the data-channel benchmark, built on the phone simulator. It joins the host
// `--joins` times: every join but the last is closed as soon as its channel opens (the host times those
// openings), the last one stays and counts binary bytes. Once `--bytes` have arrived it tells the sender with
// one text message, {type: "bench-done", bytes, elapsedMs, cpuMs, maxRssKiB}, and leaves.
//
// Both senders of the benchmark (the host and the Node anchor) are measured against this same receiver, so
// only the sending side differs between the two figures.
//
//   node bench/phone_sink.js --server URL --pair CODE --bytes N [--joins K] [--device-id D] [--timeout-s S]
//
// Standard output: "OPEN <i> <clientId>" per opened channel, "DONE <json>" at the end. Exit 0 on success,
// 1 on failure or time-out, 2 on bad arguments.

const path = require('node:path');
const { join } = require(path.join(__dirname, '..', 'tools', 'phone-sim', 'phone.js'));

function parseArgs(argv) {
  const opts = { joins: 1, deviceId: 'bench-phone', timeoutS: 600 };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${key} needs a value`);
    if (key === '--server') opts.server = value;
    else if (key === '--pair') opts.pair = value;
    else if (key === '--bytes') opts.bytes = Number(value);
    else if (key === '--joins') opts.joins = Number(value);
    else if (key === '--device-id') opts.deviceId = value;
    else if (key === '--timeout-s') opts.timeoutS = Number(value);
    else throw new Error(`unknown option ${key}`);
  }
  if (!opts.server || !opts.pair || !(opts.bytes > 0) || !(opts.joins >= 1) || !(opts.timeoutS > 0)) {
    throw new Error('usage: phone_sink.js --server URL --pair CODE --bytes N [--joins K] [--device-id D] [--timeout-s S]');
  }
  return opts;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
  let received = 0;
  let firstAt = 0;
  let cpuAtFirst = null;
  const done = new Promise((resolve, reject) => {
    phone.on('close', ({ reason }) => reject(new Error(`phone closed before all bytes arrived: ${reason} (${received} bytes)`)));
    phone.on('message', (msg) => {
      if (!msg.binary) return;
      if (!firstAt) {
        firstAt = performance.now();
        cpuAtFirst = process.cpuUsage();
      }
      received += msg.binary.length;
      if (received >= opts.bytes) resolve();
    });
  });
  process.stdout.write(`OPEN ${opts.joins} ${phone.clientId}\n`);
  await done;
  const cpu = process.cpuUsage(cpuAtFirst);
  const report = {
    type: 'bench-done',
    bytes: received,
    elapsedMs: performance.now() - firstAt,
    cpuMs: (cpu.user + cpu.system) / 1000,
    maxRssKiB: process.resourceUsage().maxRSS,
  };
  phone.send(report);
  process.stdout.write(`DONE ${JSON.stringify(report)}\n`);
  // The report must leave before the connection closes.
  await phone.drain(0, { timeoutMs: 5000 }).catch(() => {});
  await sleep(200);
  await phone.close();
}

require('./script_main').runScript('phone_sink', parseArgs, main);
