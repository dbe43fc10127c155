// A scriptable Socket.IO peer for the client tests, built on the real socket.io server.
//   node sio_fixture.js MODE      MODE: normal | refuse | silent
// Prints "PORT <n>" once listening on 127.0.0.1.
//   normal: every event a client emits is answered with "echo" [name, ...args]; the client
//           can ask the server to emit anything ("please:emit" {name, args}) or to disconnect
//           it ("please:disconnect"); "please:raw" {frame} writes a raw Engine.IO frame;
//           "please:pongs" is answered with "pongs" [n], the pongs received from this client.
//           Pings go out every 300 ms, and a pong may take 20 s: a test sees the pings answered
//           by counting them, and a slow, loaded machine is not taken for a dead client.
//   refuse: every namespace connection is refused with "refused by fixture".
//   silent: a raw websocket server that completes the handshake (pingInterval 300, pingTimeout
//           200) and then never pings.
//   script: like normal, and after each "host:register" it echoes the registration as
//           "echo" and then emits the events of the JSON file given as third argument
//           (a list of [name, ...args]) in order.
'use strict';
const path = require('path');
const http = require('http');
const modules = path.join(__dirname, '..', '..', 'tools', 'service-server', 'node_modules');
const { Server } = require(path.join(modules, 'socket.io'));

const mode = process.argv[2] || 'normal';
const server = http.createServer();

if (mode === 'silent') {
  const { WebSocketServer } = require(path.join(modules, 'ws'));
  const wss = new WebSocketServer({ server, path: '/socket.io/' });
  wss.on('connection', (ws) => {
    ws.send('0' + JSON.stringify({ sid: 'silent', upgrades: [], pingInterval: 300, pingTimeout: 200, maxPayload: 1e6 }));
    ws.on('message', (data) => {
      if (String(data) === '40') ws.send('40' + JSON.stringify({ sid: 'silent-nsp' }));
    });
  });
} else {
  const io = new Server(server, { transports: ['websocket'], pingInterval: 300, pingTimeout: 20000 });
  if (mode === 'refuse') io.use((socket, next) => next(new Error('refused by fixture')));
  const script = mode === 'script' ? JSON.parse(require('fs').readFileSync(process.argv[3], 'utf8')) : [];
  io.on('connection', (socket) => {
    let pongs = 0;
    socket.conn.on('packet', (packet) => { if (packet.type === 'pong') pongs += 1; });
    socket.onAny((name, ...args) => {
      if (name === 'host:register' && mode === 'script') {
        socket.emit('echo', name, ...args);
        for (const [event, ...eventArgs] of script) socket.emit(event, ...eventArgs);
        return;
      }
      if (name === 'please:emit') {
        const req = args[0] || {};
        socket.emit(req.name, ...(Array.isArray(req.args) ? req.args : []));
      } else if (name === 'please:disconnect') {
        socket.disconnect(true);
      } else if (name === 'please:pongs') {
        socket.emit('pongs', pongs);
      } else if (name === 'please:raw') {
        socket.conn.transport.socket.send(String((args[0] || {}).frame || ''));
      } else {
        socket.emit('echo', name, ...args);
      }
    });
  });
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
