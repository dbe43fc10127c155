'use strict';
// The Douban stand-in: a search page in the shape the host's poster pass reads (a film and a series block with the
// asked title, its year, a cover on a numbered image host) and the covers behind the image hosts' stand-in path.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { createFakeDouban, searchPage } = require('../lib/fake-douban');

test('a search page holds the title as a film and as a series, with the year and a cover per title', () => {
  const page = searchPage('流浪地球 2019');
  const blocks = page.split('<div class="result">').slice(1);
  assert.equal(blocks.length, 2);
  assert.deepEqual(blocks.map((b) => /<h3>\s*<span>\[([^\]]*)\]<\/span>/.exec(b)[1]), ['电影', '电视剧']);
  for (const b of blocks) {
    assert.equal(/<h3>\s*<span>\[[^\]]*\]<\/span>\s*&nbsp;<a[^>]*>([^<]+)</.exec(b)[1], '流浪地球');
    assert.equal(/class="nbg"[^>]*title="([^"]*)"/.exec(b)[1], '流浪地球');
    assert.match(/class="subject-cast">([^<]+)</.exec(b)[1], /2019\s*$/);
    assert.match(b, /<img src="https:\/\/img\d+\.doubanio\.com\/view\/photo\/s_ratio_poster\/public\/p10[1-3]\.jpg"/);
  }
  // Same title, same cover; no year, none in the cast.
  const again = searchPage('流浪地球');
  assert.equal(/p10\d\.jpg/.exec(again)[0], /p10\d\.jpg/.exec(page)[0]);
  assert.doesNotMatch(again, /\d{4}<\/span>/);
  assert.match(searchPage('a<b>"c"'), /title="a&lt;b&gt;&quot;c&quot;"/);
  assert.doesNotMatch(searchPage('   '), /class="result"/);
});

test('covers are served under the image hosts\' stand-in path, and nothing else is', async (t) => {
  const douban = createFakeDouban();
  const server = http.createServer((req, res) => { if (!douban(req, res)) res.writeHead(599).end('fell through'); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => server.close(r)));
  const get = async (p) => {
    const res = await fetch(`http://127.0.0.1:${server.address().port}${p}`);
    return { status: res.status, type: res.headers.get('content-type'), body: Buffer.from(await res.arrayBuffer()) };
  };
  const search = await get('/douban/search?cat=1002&q=' + encodeURIComponent('Big Buck Bunny'));
  assert.equal(search.status, 200);
  assert.match(search.body.toString('utf8'), /Big Buck Bunny/);
  for (const size of ['l_ratio_poster', 's_ratio_poster']) {
    const img = await get(`/douban-img/img2.doubanio.com/view/photo/${size}/public/p102.jpg`);
    assert.equal(img.status, 200);
    assert.equal(img.type, 'image/jpeg');
    assert.deepEqual([...img.body.subarray(0, 3)], [0xff, 0xd8, 0xff]);
  }
  for (const p of ['/douban-img/img2.doubanio.com/view/photo/l_ratio_poster/public/p999.jpg',
    '/douban-img/img2.doubanio.com/view/photo/l_ratio_poster/public/%2e%2e%2fp101.jpg', '/douban-img/evil/p101.jpg']) {
    assert.equal((await get(p)).status, 404, p);
  }
  assert.equal((await get('/dev/state')).status, 599, 'other paths are left to the server');
});
