// The wall's poster pass against the development server's Douban stand-in: search pages and covers come from
// loopback, titles are matched, each video gets its cover as a JPEG, and a wall that knows a cover already does not
// search again after a restart.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { Rig, ask, until } = require('./helpers.js');

const FILM = 'Big.Buck.Bunny.2008.1080p.BluRay.x264.mkv';
const CN = '【高清】流浪地球2 (2023) 国语中字.mp4';

const rig = new Rig();
let admin;
let lib;
const list = async () => (await ask(admin, { type: 'wall:list' }, 'wall:list-result')).items;
// The host's Douban sites, all on the development server's stand-in.
const doubanEnv = () => ({ MIROHOST_DOUBAN_URL: `${rig.url}/douban`, MIROHOST_DOUBAN_MOVIE_URL: `${rig.url}/douban-movie`,
  MIROHOST_DOUBAN_IMAGE_URL: `${rig.url}/douban-img` });

before(async () => {
  await rig.startServer();
  lib = path.join(rig.dir, 'videos');
  fs.mkdirSync(lib);
  fs.writeFileSync(path.join(lib, FILM), 'FILM');
  fs.writeFileSync(path.join(lib, CN), 'CN');
  await rig.startHost({
    files: { 'Documents/mirohost_wall/wall_config.json': JSON.stringify({ roots: [lib], phoneVisible: true }) },
    env: doubanEnv(),
  });
  admin = await rig.phone({ deviceId: 'douban-admin', name: 'Admin', activationCode: rig.bootCode });
});
after(() => rig.stop());

test('posters come from the Douban stand-in, matched by the cleaned titles', { timeout: 60000 }, async () => {
  const items = await until('Douban covers for both videos', async () => {
    const got = await list();
    return got.length === 2 && got.every((x) => x.posterFrom === 'douban') && got;
  }, { timeoutMs: 40000, everyMs: 1000 });
  await rig.waitLog(/\[I\]\[wall\] 封面\[豆瓣\]: Big\.Buck\.Bunny\.2008\.1080p\.BluRay\.x264\.mkv → Big Buck Bunny\(/);
  await rig.waitLog(/\[I\]\[wall\] 封面\[豆瓣\]: 【高清】流浪地球2 \(2023\) 国语中字\.mp4 → 流浪地球2\(/);
  for (const item of items) {
    const poster = await ask(admin, { type: 'wall:poster', id: item.id }, 'wall:poster-result');
    assert.deepEqual([poster.ok, poster.mime], [true, 'image/jpeg']);
    const bytes = Buffer.from(poster.dataBase64, 'base64');
    assert.deepEqual([...bytes.subarray(0, 2)], [0xff, 0xd8]);
  }
  const server = fs.readFileSync(path.join(rig.dir, 'server.out'), 'utf8');
  assert.doesNotMatch(server, /error in GET \/douban/);
});

test('after a restart the known covers are kept and Douban is not asked again', { timeout: 60000 }, async () => {
  await rig.stopHost();
  const from = rig.logSize();
  await rig.startHost({ args: [], env: doubanEnv() });
  admin = await rig.phone({ deviceId: 'douban-admin', name: 'Admin' });
  const items = await until('the stored library', async () => {
    const got = await list();
    return got.length === 2 && got;
  }, { timeoutMs: 15000, everyMs: 500 });
  assert.deepEqual(items.map((x) => x.posterFrom), ['douban', 'douban']);
  await rig.waitLog(/\[I\]\[wall\] 影视库列表下发: 2 条 \[/, { from });
  assert.doesNotMatch(rig.logSince(from), /封面\[豆瓣\]|豆瓣搜索/);
});
