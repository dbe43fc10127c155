'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { FakeHost } = require('../test-support/fake-host');
const { assertLoopbackOnly, startServer, withTimeout, Inbox, WAIT_MS } = require('../test-support/helpers');

const CLI = path.join(__dirname, '..', 'cli.js');

// The CLI as a child process: its stdout lines parsed as JSON into an inbox, stderr kept for messages.
function runCli(args) {
  const proc = spawn(process.execPath, [CLI, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  const out = new Inbox();
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; out.push('stderr', String(stderr)); });
  readline.createInterface({ input: proc.stdout }).on('line', (line) => out.push('line', JSON.parse(line)));
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  return { proc, out, exited, stderr: () => stderr, exit: () => withTimeout(exited, WAIT_MS, `cli exit; stderr: ${stderr}`) };
}

describe('cli.js', () => {
  let srv;
  let host;
  before(async () => {
    assertLoopbackOnly();
    srv = await startServer();
    host = await FakeHost.start(srv.url);
  });
  after(async () => {
    if (host) host.close();
    if (srv) await srv.stop();
  });

  test('sends stdin lines as control messages, prints what arrives as JSON lines, leaves when stdin ends', async () => {
    const cli = runCli(['--server', srv.url, '--pair', host.pairCode, '--device-id', 'cli-phone', '--name', '命令行', '--code', 'code2345', '--grace', '0.5']);
    // Written before the channel can be open: held and sent once it is.
    cli.proc.stdin.write('{"type":"file:list","path":"/","requestId":"r1"}\n');
    const joined = await host.inbox.wait('joined', { where: (p) => p.info.deviceId === 'cli-phone' });
    assert.deepEqual(joined.info, { id: joined.clientId, deviceId: 'cli-phone', name: '命令行', activationCode: 'CODE2345' });
    assert.deepEqual(await cli.out.wait('line'), { type: 'echo', requestId: 'r1', got: { type: 'file:list', path: '/', requestId: 'r1' } });

    // Lines go out verbatim, malformed ones too; blank lines are skipped.
    cli.proc.stdin.write('\nnot json\n');
    assert.equal((await host.inbox.wait('text', { where: (p) => p.clientId === joined.clientId })).text, 'not json');

    cli.proc.stdin.write('{"type":"send-binary","sizes":[1000,70000]}\n');
    assert.deepEqual(await cli.out.wait('line'), { binary: 1000 });
    assert.deepEqual(await cli.out.wait('line'), { binary: 70000 });
    host.sendJson(joined.clientId, { type: 'user:list-result', ok: true, users: [{ name: '多行\n文本' }] });
    assert.deepEqual(await cli.out.wait('line'), { type: 'user:list-result', ok: true, users: [{ name: '多行\n文本' }] });

    // A reply that arrives within the grace after stdin ended is still printed.
    cli.proc.stdin.end('{"type":"last","requestId":"r2"}\n');
    assert.equal((await cli.out.wait('line')).requestId, 'r2');
    assert.deepEqual(await cli.exit(), { code: 0, signal: null });
    await host.inbox.wait('peer-disconnected', { where: (p) => p.clientId === joined.clientId });
    assert.deepEqual(cli.out.taken('line'), []);
  });

  test('SIGTERM leaves the server and exits 0', async () => {
    const cli = runCli(['--server', srv.url, '--pair', host.pairCode, '--device-id', 'cli-term']);
    await cli.out.wait('stderr', { where: (s) => s.includes('channel open') });
    const { clientId } = await host.inbox.wait('joined', { where: (p) => p.info.deviceId === 'cli-term' });
    cli.proc.kill('SIGTERM');
    assert.deepEqual(await cli.exit(), { code: 0, signal: null });
    await host.inbox.wait('peer-disconnected', { where: (p) => p.clientId === clientId });
  });

  test('exits 3 when kicked', async () => {
    const cli = runCli(['--server', srv.url, '--pair', host.pairCode, '--device-id', 'cli-kicked']);
    const { clientId } = await host.inbox.wait('joined', { where: (p) => p.info.deviceId === 'cli-kicked' });
    await cli.out.wait('stderr', { where: (s) => s.includes('channel open') });
    host.kick(clientId, false);
    assert.equal((await cli.exit()).code, 3);
    assert.match(cli.stderr(), /kicked/);
  });

  test('a refused join exits 1 with the reason; bad arguments exit 2', async () => {
    const refused = runCli(['--server', srv.url, '--pair', 'ZZZZZZZZ']);
    refused.proc.stdin.end();
    assert.equal((await refused.exit()).code, 1);
    assert.match(refused.stderr(), /PAIR_CODE_UNKNOWN/);

    const bad = runCli(['--server', srv.url]);
    assert.equal((await bad.exit()).code, 2);
    assert.match(bad.stderr(), /--pair is required/);
  });

  test('--timeout bounds the join', async () => {
    host.autoOffer = false;
    try {
      const cli = runCli(['--server', srv.url, '--pair', host.pairCode, '--timeout', '1']);
      assert.equal((await cli.exit()).code, 1);
      assert.match(cli.stderr(), /join timed out after 1000 ms while waiting for the host's offer/);
    } finally {
      host.autoOffer = true;
    }
  });
});
