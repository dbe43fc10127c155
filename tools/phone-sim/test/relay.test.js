'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { join } = require('../phone');
const { FakeHost } = require('../test-support/fake-host');
const { assertLoopbackOnly, startServer, WAIT_MS } = require('../test-support/helpers');

function haveCoturn() {
  try {
    execFileSync('sh', ['-c', 'command -v turnserver'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// The service server starts coturn beside itself when it is installed (the install script installs it).
describe('relay-only phone through coturn', { skip: !haveCoturn() && 'turnserver (coturn) is not installed' }, () => {
  let srv;
  let host;
  before(async () => {
    assertLoopbackOnly();
    srv = await startServer([]);
    host = await FakeHost.start(srv.url);
  });
  after(async () => {
    if (host) host.close();
    if (srv) await srv.stop();
  });

  test('offers only relay candidates and connects through the relay', async () => {
    const phone = await join({ server: srv.url, pairCode: host.pairCode, deviceId: 'relay-phone', relayOnly: true, timeoutMs: WAIT_MS });
    try {
      const turnUrls = (await srv.state()).turn.urls;
      assert.deepEqual(phone.iceServers.map((s) => s.urls), turnUrls);
      const path = await phone.selectedPath();
      assert.equal(path.local, 'relay');
      assert.equal(path.relayed, true);
      const sent = host.inbox.taken('candidate', (p) => p.clientId === phone.clientId);
      assert.ok(sent.length > 0);
      for (const c of sent) assert.match(c.candidate.candidate, / typ relay /);
      assert.equal((await phone.request({ type: 'via-relay' }, 'echo')).got.type, 'via-relay');
    } finally {
      await phone.close();
    }
  });
});
