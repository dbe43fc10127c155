'use strict';
// Codes cannot be found by trying: joins with unknown pairing codes are limited per address (behind a trusted
// proxy, per the address it names), joins with unknown activation codes or share tokens per host; the admin API
// takes a bearer token when one is set.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { startServer } = require('../test-support/helpers');
const { JoinLimits, WINDOW_MS, sourceKey } = require('../lib/join-limits');

test('windows: a key past its limit is refused until its window ends; 0 is no limit; keys are independent', () => {
  let now = 1000;
  const limits = new JoinLimits({ failedPerAddress: 2, codeJoinsPerPair: 1, now: () => now });
  limits.unknownPairCode('1.1.1.1');
  assert.equal(limits.allows('1.1.1.1', 'P', false), true);
  limits.unknownPairCode('1.1.1.1');
  assert.equal(limits.allows('1.1.1.1', 'P', false), false);
  assert.equal(limits.allows('2.2.2.2', 'P', false), true);
  limits.codeJoin('P');
  // A host under attack refuses joins with codes, not the ones without.
  assert.deepEqual([limits.allows('2.2.2.2', 'P', true), limits.allows('2.2.2.2', 'P', false), limits.allows('2.2.2.2', 'Q', true)], [false, true, true]);
  now += WINDOW_MS;
  assert.deepEqual([limits.allows('1.1.1.1', 'P', true)], [true]);
  const none = new JoinLimits({ failedPerAddress: 0, codeJoinsPerPair: 0, now: () => now });
  for (let i = 0; i < 100; i++) { none.unknownPairCode('a'); none.codeJoin('P'); }
  assert.equal(none.allows('a', 'P', true), true);
});

test('a source is an IPv4 address or an IPv6 /64, however the address is written', () => {
  const cases = [
    ['203.0.113.5', '203.0.113.5'],
    ['::ffff:203.0.113.5', '203.0.113.5'],
    ['2001:db8:1:2::5', '2001:db8:1:2::/64'],
    ['2001:0db8:0001:0002:ffff:0:0:1', '2001:db8:1:2::/64'],
    ['2001:DB8:1:2:a:b:c:d', '2001:db8:1:2::/64'],
    ['2001:db8:1:3::5', '2001:db8:1:3::/64'],
    ['2001:db8::', '2001:db8:0:0::/64'],
    ['::1', '0:0:0:0::/64'],
    ['64:ff9b::198.51.100.1', '64:ff9b:0:0::/64'],
  ];
  for (const [address, key] of cases) assert.equal(sourceKey(address), key, address);
  // Addresses of one /64 share their allowance; the next /64 has its own.
  const limits = new JoinLimits({ failedPerAddress: 2, codeJoinsPerPair: 0 });
  limits.unknownPairCode('2001:db8:1:2::a');
  limits.unknownPairCode('2001:db8:1:2:ffff::b');
  assert.deepEqual(['2001:db8:1:2::c', '2001:db8:1:3::a'].map((a) => limits.allows(a, 'P', false)), [false, true]);
});

describe('joins through the server', () => {
  let srv;
  before(async () => { srv = await startServer(['--max-failed-joins', '3', '--max-code-joins', '2', '--trust-proxy', '127.0.0.1']); });
  after(() => srv.stop());
  const reason = async (pair, over = {}, headers = undefined) => (await srv.phone(pair, over, { headers })).result.reason || 'OK';

  test('unknown pairing codes: three per address, then even a right one is refused; another address is not', async () => {
    const a = await srv.host();
    const from = (ip) => ({ 'x-forwarded-for': `9.9.9.9, ${ip}` });
    for (let i = 0; i < 3; i++) assert.equal(await reason(`WRONG00${i}`, {}, from('203.0.113.5')), 'PAIR_CODE_UNKNOWN');
    assert.equal(await reason(a.pairCode, {}, from('203.0.113.5')), 'RATE_LIMITED');
    // The proxy's last entry is what counts: one the client wrote itself before it changes nothing.
    assert.equal(await reason(a.pairCode, {}, { 'x-forwarded-for': '203.0.113.6, 203.0.113.5' }), 'RATE_LIMITED');
    assert.equal(await reason(a.pairCode, {}, from('203.0.113.7')), 'OK');
  });

  test('unknown activation codes and share tokens: two per host, then joins with a code are refused for it', async () => {
    const a = await srv.host({ activationCodes: [{ code: 'GOODCODE', createdAt: Date.now() }] });
    const b = await srv.host();
    assert.equal(await reason(a.pairCode, { activationCode: 'GUESS001' }), 'OK'); // the host refuses it, not the server
    assert.equal(await reason(a.pairCode, { shareToken: 'GUESS002' }), 'OK');
    assert.equal(await reason(a.pairCode, { activationCode: 'GOODCODE' }), 'RATE_LIMITED');
    assert.equal(await reason(a.pairCode), 'OK');
    assert.equal(await reason(b.pairCode, { activationCode: 'GUESS003' }), 'OK');
  });
});

describe('the admin token', () => {
  let srv;
  before(async () => { srv = await startServer(['--admin-token', 's3cret-token']); });
  after(() => srv.stop());

  test('the admin API answers the token only, from any Host, never a browser', async () => {
    const port = new URL(srv.url).port;
    const raw = (headers) => new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port, path: '/dev/state', headers }, (res) => { res.resume(); resolve(res.statusCode); }).on('error', reject);
    });
    const cases = [
      [{}, 401], [{ Authorization: 'Bearer wrong' }, 401], [{ Authorization: 'Bearer s3cret-token-longer' }, 401],
      [{ Authorization: 's3cret-token' }, 401], [{ Authorization: 'Bearer s3cret-token' }, 200],
      [{ Authorization: 'Bearer s3cret-token', Host: 'files.example.org' }, 200],
      [{ Authorization: 'Bearer s3cret-token', Origin: 'https://files.example.org' }, 403],
    ];
    for (const [headers, status] of cases) assert.equal(await raw(headers), status, JSON.stringify(headers));
  });
});
