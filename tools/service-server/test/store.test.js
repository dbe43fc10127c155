'use strict';
// The two stores behind one interface, held to the same behaviour: the JSON file of a single process and Redis
// shared by several. Each behaviour runs against both; the Redis variants need redis-server installed.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { FileStore, MAX_LOGS_KEPT } = require('../lib/store');
const { RedisStore } = require('../lib/redis-store');
const { startRedis, redisMissing } = require('../test-support/redis');
const { tmpDir, uid } = require('../test-support/helpers');

const DAY = 24 * 3600 * 1000;
const quiet = () => {};

// Each kind: how to open a store, a second one on the same state (another process), and a restart.
const kinds = [
  {
    name: 'file',
    skip: false,
    async setUp() {
      this.dir = tmpDir();
    },
    async open() {
      const s = new FileStore(this.dir, quiet);
      await s.open();
      return s;
    },
    async restart() { /* the file is written on every change: a new store reads it back */ },
    async tearDown() { fs.rmSync(this.dir, { recursive: true, force: true }); },
  },
  {
    name: 'redis',
    skip: redisMissing(),
    async setUp() {
      this.redis = await startRedis();
    },
    async open() {
      const s = new RedisStore(this.redis.url(), quiet);
      await s.open();
      return s;
    },
    // A crash of Redis itself: only what its append-only file holds comes back.
    async restart() { await this.redis.restart(); },
    async tearDown() { await this.redis.stop(); },
  },
];

for (const kind of kinds) {
  describe(`${kind.name} store`, { skip: kind.skip || false }, () => {
    let store;
    let other; // a second process's view of the same state (the redis store only shares it)
    before(async () => {
      await kind.setUp();
      store = await kind.open();
      if (kind.name === 'redis') other = await kind.open();
    });
    after(async () => {
      if (store) await store.close();
      if (other) await other.close();
      await kind.tearDown();
    });

    test('a host is created once with a fresh pairing code, found by id and by code, and handed out as a copy', async () => {
      const id = uid('pc');
      const rec = await store.createHost(id, 'token-1');
      assert.match(rec.pairCode, /^[A-Z0-9]{8}$/);
      assert.deepEqual(await store.createHost(id, 'token-2'), rec, 'a second create finds the first record');
      for (const found of [await store.host(id), await store.hostByPairCode(rec.pairCode)]) {
        assert.equal(found.deviceId, id);
        assert.equal(found.hostToken, 'token-1');
      }
      (await store.host(id)).name = 'changed behind the store';
      assert.equal((await store.host(id)).name, '');
      assert.equal(await store.host('no-such-host'), undefined);
      assert.equal(await store.hostByPairCode('NOSUCH00'), undefined);
      if (other) assert.equal((await other.hostByPairCode(rec.pairCode)).deviceId, id);
    });

    test('fields are updated one by one; an unknown host is not made by an update', async () => {
      const id = uid('pc');
      await store.createHost(id, 't');
      const shares = [{ token: 's1', path: '/home/u/a' }];
      const steps = [
        [{ name: '电脑', version: '1.2', desktop: '/home/u/Desktop' }, { name: '电脑', version: '1.2', desktop: '/home/u/Desktop' }],
        [{ shares }, { shares, name: '电脑' }],
        [{ resetPending: true, lastSeenAt: 5 }, { resetPending: true, lastSeenAt: 5, shares }],
        [{ upgradeResult: { ok: false, error: 'x', at: 7 } }, { upgradeResult: { ok: false, error: 'x', at: 7 }, resetPending: true }],
      ];
      for (const [fields, expect] of steps) {
        await store.updateHost(id, fields);
        const rec = await (other || store).host(id);
        for (const [k, v] of Object.entries(expect)) assert.deepEqual(rec[k], v, `${k} after ${JSON.stringify(fields)}`);
      }
      await store.updateHost('never-registered', { name: 'x' });
      assert.equal(await store.host('never-registered'), undefined);
      assert.ok(!(await store.hosts()).some((h) => h.deviceId === 'never-registered'));
    });

    test('a new pairing code retires the old one everywhere', async () => {
      const id = uid('pc');
      const { pairCode: old } = await store.createHost(id, 't');
      const fresh = await store.changePairCode(id);
      assert.notEqual(fresh, old);
      for (const s of [store, other].filter(Boolean)) {
        assert.equal(await s.hostByPairCode(old), undefined);
        assert.equal((await s.hostByPairCode(fresh)).deviceId, id);
        assert.equal((await s.host(id)).pairCode, fresh);
      }
    });

    test('a code is usable once, while fresh; setting the codes again forgets which were used', async () => {
      const id = uid('pc');
      await store.createHost(id, 't');
      const now = Date.now();
      const codes = [
        { code: 'FRESH001', type: 'admin', createdAt: now - 1000 },
        { code: 'NOAGE002', type: 'user', createdAt: null },
        { code: 'STALE003', type: 'user', createdAt: now - DAY - 60000 },
      ];
      await store.updateHost(id, { codes });
      // [code, usable the first time]
      const cases = [['FRESH001', true], ['NOAGE002', true], ['STALE003', false], ['UNKNOWN4', false]];
      for (const [code, usable] of cases) {
        const first = await store.useCode(id, code, DAY);
        assert.equal(!!first, usable, `${code} the first time`);
        if (usable) {
          assert.equal(first.code, code);
          assert.ok(Math.abs(first.usedAt - Date.now()) < 5000);
        }
        assert.equal(await (other || store).useCode(id, code, DAY), null, `${code} a second time`);
      }
      const rec = await store.host(id);
      assert.deepEqual(rec.codes.map((e) => [e.code, !!e.usedAt]), [['FRESH001', true], ['NOAGE002', true], ['STALE003', false]]);
      assert.equal(await store.useCode('never-registered', 'FRESH001', DAY), null);

      await store.updateHost(id, { codes });
      assert.ok((await store.host(id)).codes.every((e) => !e.usedAt));
      assert.ok(await store.useCode(id, 'FRESH001', DAY));
    });

    test('of many joins racing with one code, exactly one gets it', async () => {
      const id = uid('pc');
      await store.createHost(id, 't');
      await store.updateHost(id, { codes: [{ code: 'RACE0001', type: 'user', createdAt: Date.now() }] });
      const views = [store, other].filter(Boolean);
      const got = await Promise.all(Array.from({ length: 40 }, (_, i) => views[i % views.length].useCode(id, 'RACE0001', DAY)));
      assert.equal(got.filter(Boolean).length, 1);
    });

    test('a host is online through one connection at a time; only that connection takes it offline', async () => {
      const id = uid('pc');
      await store.createHost(id, 't');
      const steps = [
        // [operation, owner, expected answer, online afterwards]
        ['setOnline', 'conn-a', null, true],
        ['setOnline', 'conn-b', 'conn-a', true],
        ['setOffline', 'conn-a', false, true],
        ['setOffline', 'conn-b', true, false],
        ['setOffline', 'conn-b', false, false],
      ];
      for (const [op, owner, answer, online] of steps) {
        assert.equal(await store[op](id, owner), answer, `${op} ${owner}`);
        for (const s of [store, other].filter(Boolean)) {
          assert.equal(await s.isOnline(id), online, `online after ${op} ${owner}`);
          assert.equal((await s.onlineHosts()).includes(id), online);
        }
      }
    });

    test('a host whose process vanished without a word is offline once that process\'s lease lapses', { skip: kind.name !== 'redis' && 'one process: its hosts go with it' }, async () => {
      const id = uid('pc');
      await store.createHost(id, 't');
      const doomed = new RedisStore(kind.redis.url(), quiet, { aliveMs: 300 });
      await doomed.open();
      assert.equal(await doomed.setOnline(id, 'conn-doomed'), null);
      assert.equal(await store.isOnline(id), true);
      doomed.vanish();
      let online = true;
      for (let i = 0; i < 40 && online; i++) {
        await new Promise((r) => setTimeout(r, 50));
        online = await store.isOnline(id);
      }
      assert.equal(online, false);
      assert.ok(!(await store.onlineHosts()).includes(id));
      // The host registering again anywhere is online again.
      assert.equal(await store.setOnline(id, 'conn-new'), null, 'the lapsed entry was cleared');
      assert.equal(await other.isOnline(id), true);
    });

    test('logs are kept with their text, the oldest dropped past the limit; other ids name nothing', async () => {
      const body = Buffer.from(`${'日志'.repeat(2000)}end`);
      const firstId = await store.addLog({ deviceId: 'pc-log', version: '1.2', platform: 'linux' }, body);
      const first = (await store.logs()).find((l) => l.logId === firstId);
      assert.deepEqual({ ...first, receivedAt: 0 }, { logId: firstId, deviceId: 'pc-log', version: '1.2', platform: 'linux', size: body.length, receivedAt: 0 });
      assert.deepEqual(await (other || store).logBody(firstId), body);
      assert.equal(await store.logTail(firstId, 5), '日志end');
      for (const bad of ['../state', '20261217T000000Z-zzzzzzzz', '', 'x'.repeat(300)]) {
        assert.equal(await store.logBody(bad), null, bad);
        assert.equal(await store.logTail(bad, 5), '', bad);
      }
      const more = [];
      for (let i = (await store.logs()).length; i < MAX_LOGS_KEPT + 3; i++) more.push(await store.addLog({ deviceId: `pc-${i}` }, Buffer.from(`log ${i}`)));
      const kept = await store.logs();
      assert.equal(kept.length, MAX_LOGS_KEPT);
      assert.ok(!kept.some((l) => l.logId === firstId));
      assert.equal(await store.logBody(firstId), null, 'a dropped log\'s text goes with it');
      assert.equal(String(await store.logBody(more[more.length - 1])), `log ${MAX_LOGS_KEPT + 2}`);
    });

    test('everything written is there after a restart', async () => {
      const id = uid('pc');
      const rec = await store.createHost(id, 'secret-token');
      await store.updateHost(id, { name: '留下', codes: [{ code: 'KEEP0001', type: 'admin', createdAt: Date.now() }], shares: [{ token: 'sh' }] });
      await store.useCode(id, 'KEEP0001', DAY);
      const logId = await store.addLog({ deviceId: id }, Buffer.from('kept'));
      const before = await store.host(id);
      await kind.restart();
      const again = await kind.open();
      try {
        assert.deepEqual(await again.host(id), before);
        assert.equal((await again.hostByPairCode(rec.pairCode)).deviceId, id);
        assert.equal(String(await again.logBody(logId)), 'kept');
        assert.equal(await again.useCode(id, 'KEEP0001', DAY), null, 'a used code stays used');
        // A Redis connection open across Redis's restart goes on by itself.
        if (other) {
          await store.updateHost(id, { name: '之后' });
          assert.equal((await again.host(id)).name, '之后');
        }
      } finally {
        await again.close();
      }
    });
  });
}

test('the file store keeps its one JSON file in the data folder', async () => {
  const dir = tmpDir();
  try {
    const s = new FileStore(dir, quiet);
    await s.open();
    await s.createHost('pc-file', 't');
    const saved = JSON.parse(fs.readFileSync(path.join(dir, 'state.json'), 'utf8'));
    assert.deepEqual(saved.hosts.map((h) => h.deviceId), ['pc-file']);
    assert.deepEqual(saved.logs, []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
