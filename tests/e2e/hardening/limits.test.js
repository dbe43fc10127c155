// Phones are strangers: one that floods the host with control messages, sends megabytes of JSON or joins and
// leaves in a tight loop must not make the host unresponsive for the others, nor grow its memory without bound.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { Rig, ask, until, ROOT } = require('../scenarios/helpers.js');

const rig = new Rig();
let calm;
before(async () => {
  await rig.startServer();
  await rig.startHost();
  calm = await rig.phone({ deviceId: 'dev-calm', name: 'Calm', activationCode: rig.bootCode });
});
after(() => rig.stop());

// The host process as the system sees it.
function hostFigures() {
  const pid = rig.host.pid;
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status) || [])[1]);
  return { rssKiB: field('VmRSS'), threads: field('Threads'), files: fs.readdirSync(`/proc/${pid}/fd`).length };
}

// The calm phone's round trips while something else goes on. A host held up by the other phone keeps them waiting
// for many seconds; the bound leaves room for a loaded machine, and the figures are printed either way.
const HELD_UP_MS = 5000;
async function roundTrips(count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const t0 = Date.now();
    const r = await ask(calm, { type: 'user:list' }, 'user:list-result', { timeoutMs: HELD_UP_MS });
    assert.equal(r.myDeviceId, 'dev-calm');
    times.push(Date.now() - t0);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  console.log(`calm phone's round trips: ${times.join(', ')} ms`);
  return times;
}

// The flooding phone runs in a process of its own, as it would on its own device: in this process it would hold up
// the calm phone's own event loop and the test would measure itself.
function floodFromAnotherProcess(count) {
  const child = spawn(process.execPath, [path.join(ROOT, 'tools/phone-sim/cli.js'), '--server', rig.url, '--pair', rig.pairCode,
    '--device-id', 'dev-flood', '--name', 'Flood', '--grace', '5'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let replies = 0; let pending = '';
  child.stdout.on('data', (d) => {
    pending += d.toString();
    const lines = pending.split('\n');
    pending = lines.pop();
    replies += lines.filter((l) => l.includes('"user:list-result"')).length;
  });
  let joined;
  const ready = new Promise((resolve) => { joined = resolve; });
  child.stderr.on('data', (d) => { if (/channel open/.test(d.toString())) joined(); });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    ready,
    exited,
    replies: () => replies,
    flood: () => {
      child.stdin.write(`${JSON.stringify({ type: 'user:list' })}\n`.repeat(count));
      child.stdin.end();
    },
    kill: () => child.kill('SIGKILL'),
  };
}

test('a phone flooding control messages is throttled while another phone is answered at once', { timeout: 60000 }, async () => {
  const flood = floodFromAnotherProcess(30000);
  try {
    await Promise.race([flood.ready, new Promise((_, reject) => setTimeout(() => reject(new Error('flood phone did not join')), 20000))]);
    const from = rig.logSize();
    const before = hostFigures();
    flood.flood();
    const times = await roundTrips(10);
    console.log(`calm phone round trips during the flood: ${times.join(', ')} ms`);
    assert.ok(Math.max(...times) < HELD_UP_MS, `round trips: ${times.join(', ')} ms`);
    await rig.waitLog(/\[W\]\[host\] 控制消息过于频繁，已丢弃（\d+ 条）\[/, { from, timeoutMs: 20000 });
    await Promise.race([flood.exited, new Promise((resolve) => setTimeout(resolve, 30000))]);
    // The flood got its burst and the refill over its few seconds, far from all 30000.
    console.log(`replies to the flood: ${flood.replies()}`);
    assert.ok(flood.replies() >= 1000 && flood.replies() < 20000, `${flood.replies()} replies to the flood`);
    const afterFlood = hostFigures();
    console.log(`host before/after the flood: ${JSON.stringify(before)} / ${JSON.stringify(afterFlood)}`);
    assert.ok(afterFlood.rssKiB - before.rssKiB < 100 * 1024, 'memory stays bounded');
  } finally {
    flood.kill();
  }
});

// Both ends announce a largest message of 256 KiB (libwebrtc's a=max-message-size); a phone that sends more breaks
// that agreement, and the host's stack closes the channel without handing anything on. The host's own limit for
// control messages (1 MiB) lies above what a channel can carry and is covered by its unit tests.
test('ten megabytes of JSON text close only the sender\'s channel, without holding anyone up', async () => {
  const big = await rig.phone({ deviceId: 'dev-big', name: 'Big' });
  const huge = JSON.stringify({ type: 'user:list', pad: 'x'.repeat(10 << 20) });
  const from = rig.logSize();
  big.send(huge);
  await until('the oversized sender\'s channel closed', () => !big.open, { timeoutMs: 20000 });
  assert.doesNotMatch(rig.logSince(from), /控制消息过大/, 'nothing of it reached the dispatcher');
  const times = await roundTrips(3);
  assert.ok(Math.max(...times) < HELD_UP_MS, `round trips of the others: ${times.join(', ')} ms`);
  // The same phone comes back as any dropped phone does.
  const again = await rig.phone({ deviceId: 'dev-big', name: 'Big' });
  await again.close();
  await big.close();
});

test('phones joining and leaving in a tight loop leave the host as it was', async () => {
  const before = hostFigures();
  for (let i = 0; i < 20; i++) {
    const p = await rig.phone({ deviceId: `dev-churn-${i}`, name: `Churn ${i}` });
    await p.close();
  }
  const times = await roundTrips(3);
  assert.ok(Math.max(...times) < HELD_UP_MS, `round trips: ${times.join(', ')} ms`);
  // The sessions of phones that left are closed, and the host's threads and files come back down to where they were.
  const settled = await until('threads and files back near the start', () => {
    const now = hostFigures();
    return now.threads <= before.threads + 4 && now.files <= before.files + 8 ? now : null;
  }, { timeoutMs: 20000, everyMs: 500 }).catch(() => hostFigures());
  console.log(`host before/after churn: ${JSON.stringify(before)} / ${JSON.stringify(settled)}`);
  assert.ok(settled.threads <= before.threads + 4, `threads ${before.threads} → ${settled.threads}`);
  assert.ok(settled.files <= before.files + 8, `files ${before.files} → ${settled.files}`);
});
