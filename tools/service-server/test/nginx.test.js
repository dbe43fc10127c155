'use strict';
// The service behind the documented nginx site (packaging/nginx-corvina-service.conf), on loopback: Socket.IO's
// WebSocket goes through, nginx's X-Forwarded-For names each client to a service that trusts it, log uploads
// fit, and what nginx forwards never reaches the admin API without its token. Clients come from different
// loopback addresses (127.0.0.2, 127.0.0.3) so that nginx sees them as different machines.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { startService, tmpDir, withTimeout } = require('../test-support/helpers');

const SITE = path.join(__dirname, '..', '..', '..', 'packaging', 'nginx-corvina-service.conf');
const NGINX = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => fs.existsSync(p));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

test('behind nginx: WebSocket, forwarded addresses, uploads, no open admin API', { skip: NGINX ? false : 'nginx is not installed (scripts/install-deps.sh --bench brings it)' }, async () => {
  const dir = tmpDir();
  const cert = path.join(dir, 'site.crt');
  const key = path.join(dir, 'site.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  const ca = fs.readFileSync(cert, 'utf8');
  const [tlsPort, plainPort] = [await freePort(), await freePort()];
  const srv = await startService({ trustedProxies: ['127.0.0.1'], publicUrl: `https://localhost:${tlsPort}`,
    joinLimits: { failedPerAddress: 2, codeJoinsPerHost: 30 } });
  let nginx;
  try {
    // The documented site as it is, moved onto loopback ports, our certificate and the service's port.
    const site = fs.readFileSync(SITE, 'utf8')
      .replace(/^\s*listen \[::\].*\n/gm, '')
      .replace('listen 80;', `listen 127.0.0.1:${plainPort};`)
      .replace('listen 443 ssl http2;', `listen 127.0.0.1:${tlsPort} ssl http2;`)
      .replace(/files\.example\.org/g, 'localhost')
      .replace(/ssl_certificate +\S+;/, `ssl_certificate ${cert};`)
      .replace(/ssl_certificate_key +\S+;/, `ssl_certificate_key ${key};`)
      .replace('proxy_pass http://127.0.0.1:3000;', `proxy_pass http://127.0.0.1:${new URL(srv.url).port};`);
    assert.ok(site.includes(`proxy_pass http://127.0.0.1:${new URL(srv.url).port};`) && site.includes(cert), 'the site file changed shape');
    fs.writeFileSync(path.join(dir, 'site.conf'), site);
    for (const t of ['body', 'proxy']) fs.mkdirSync(path.join(dir, t));
    fs.writeFileSync(path.join(dir, 'nginx.conf'), [
      'user root;', 'worker_processes 1;', 'daemon off;', `pid ${dir}/nginx.pid;`, `error_log ${dir}/error.log;`,
      'events { worker_connections 64; }',
      `http { access_log off; client_body_temp_path ${dir}/body; proxy_temp_path ${dir}/proxy; include ${dir}/site.conf; }`, '',
    ].join('\n'));
    nginx = spawn(NGINX, ['-p', dir, '-c', path.join(dir, 'nginx.conf')], { stdio: ['ignore', 'ignore', 'pipe'] });
    let nginxErr = '';
    nginx.stderr.on('data', (d) => { nginxErr += d; });
    await withTimeout((async () => {
      for (let i = 0; i < 100; i++) {
        const up = await new Promise((resolve) => net.connect(tlsPort, '127.0.0.1').once('connect', function () { this.destroy(); resolve(true); }).once('error', () => resolve(false)));
        if (up) return;
        if (nginx.exitCode !== null) throw new Error(`nginx ended: ${nginxErr}`);
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error(`nginx did not listen: ${nginxErr}`);
    })(), 8000, 'nginx start');

    const front = { ...srv, url: `https://localhost:${tlsPort}` };
    const through = (localAddress) => ({ ca, localAddress });
    const dial = (localAddress) => {
      const { io } = require('socket.io-client');
      return io(front.url, { transports: ['websocket'], forceNew: true, reconnection: false, ...through(localAddress) });
    };
    const once = (socket, event) => withTimeout(new Promise((resolve) => socket.once(event, resolve)), 5000, event);

    // A host and phones, all through nginx's WebSocket.
    const host = dial('127.0.0.2');
    await once(host, 'connect');
    host.emit('host:register', { deviceId: 'pc-behind-nginx', hostToken: 'token-behind-nginx', version: '1.2' });
    const { pairCode } = await once(host, 'host:registered');
    const join = async (localAddress, code) => {
      const phone = dial(localAddress);
      await once(phone, 'connect');
      phone.emit('client:join', { pairCode: code, deviceId: `phone-${localAddress}` });
      const result = await once(phone, 'client:join-result');
      phone.close();
      return result.reason || 'OK';
    };
    const seen = [];
    for (const code of ['WRONG001', 'WRONG002', pairCode]) seen.push(await join('127.0.0.3', code));
    seen.push(await join('127.0.0.4', pairCode));
    assert.deepEqual(seen, ['PAIR_CODE_UNKNOWN', 'PAIR_CODE_UNKNOWN', 'RATE_LIMITED', 'OK']);
    host.close();

    const request = (method, p, body) => withTimeout(new Promise((resolve, reject) => {
      const req = https.request({ host: '127.0.0.1', port: tlsPort, servername: 'localhost', method, path: p, ca, agent: false,
        headers: { host: `localhost:${tlsPort}` } }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
      req.on('error', reject);
      req.end(body);
    }), 10000, `${method} ${p}`);
    assert.equal(await request('POST', '/log-upload?deviceId=pc-behind-nginx&version=1.2', Buffer.alloc(5 * 1024 * 1024, 'x')), 200);
    assert.equal(await request('GET', '/dev/state'), 403);
    // From this machine, not through nginx, the admin API answers.
    assert.equal((await srv.get('/dev/state')).status, 200);
  } finally {
    if (nginx && nginx.exitCode === null) {
      nginx.kill('SIGQUIT');
      await withTimeout(new Promise((r) => nginx.once('exit', r)), 5000, 'nginx stop').catch(() => nginx.kill('SIGKILL'));
    }
    await srv.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
