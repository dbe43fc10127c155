// The rigs judge how the host ended: a host that crashed, or that a test did not stop on purpose and that ended
// with anything but exit code 0 on SIGTERM, fails the test file even when every test before passed.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Rig, until } = require('./helpers.js');

test('a host that crashed fails the rig; one ended on purpose or by SIGTERM does not', { timeout: 60000 }, async () => {
  const crashed = new Rig();
  await crashed.startServer();
  await crashed.startHost();
  crashed.host.kill('SIGSEGV');  // as a crash would end it
  await until('the host gone', () => crashed.host.signalCode !== null, { timeoutMs: 5000 });
  await assert.rejects(crashed.stop(), /the host \(pid \d+\) was ended by SIGSEGV/);

  const clean = new Rig();
  await clean.startServer();
  await clean.startHost();
  clean.killHost('SIGKILL');
  await until('the host gone', () => clean.host.signalCode !== null, { timeoutMs: 5000 });
  await clean.startHost({ args: [] });
  await clean.stop();  // the second host answers SIGTERM with exit code 0
  assert.equal(clean.hosts.at(-1).exitCode, 0);
});
