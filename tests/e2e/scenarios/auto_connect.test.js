// A PC nobody sits at: once the host has been online it goes online again by itself at every start, also
// when the server (or the PC's own network) is not up yet when it starts.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { Rig, until } = require('./helpers.js');

const rig = new Rig();
before(() => rig.startServer());
after(() => rig.stop());

const remembered = () => path.join(rig.configDir, 'auto_connect');
const count = (text, needle) => text.split(needle).length - 1;

test('after one registration the host connects at its next start without being told to', async () => {
  await rig.startHost();  // "--connect": as if 开始使用 were pressed
  await until('the registration remembered', () => fs.existsSync(remembered()));
  assert.equal(fs.readFileSync(remembered(), 'utf8'), '1');
  await rig.stopHost();

  const from = rig.logSize();
  const host = await rig.startHost({ args: [] });
  assert.ok(host.online);
  assert.match(rig.logSince(from), /\[I\]\[app\] 上次运行时在线，自动连接信令服务器/);
  assert.match(rig.logSince(from), /\[I\]\[host\] 注册成功: 配对码=/);
});

test('a host whose server is down when it starts keeps trying and connects once the server is up', async () => {
  await rig.stopHost();
  await rig.stopServer();
  const from = rig.logSize();
  await rig.startHost({ args: [], waitRegistered: false });
  // The first attempt and at least one retry fail while nothing listens.
  await until('two failed attempts', () => count(rig.logSince(from), '[E][host] 无法连接信令服务器') >= 2,
    { timeoutMs: 15000, everyMs: 200 });
  assert.doesNotMatch(rig.logSince(from), /注册成功/);
  await rig.startServer();
  const host = await rig.waitRegistered({ timeoutMs: 30000 });
  assert.ok(host.online);
  assert.ok(count(rig.logSince(from), '[I][host] 连接信令服务器: ') === 1, 'one connection, retried by its back-off');
});
