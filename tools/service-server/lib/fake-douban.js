'use strict';
// A stand-in for Douban's search and image hosts, so the video wall's poster pass can run end to end on loopback:
// point the host's Douban site at "{server}/douban" and its image hosts at "{server}/douban-img"
// (MIROHOST_DOUBAN_URL, MIROHOST_DOUBAN_IMAGE_URL). Every search finds the asked title twice, as a film and as a
// series, with a cover on one of the numbered image hosts; the covers are three small pictures of our own.

const fs = require('fs');
const path = require('path');

const DEFAULT_POSTERS = path.join(__dirname, '..', 'fake-douban');
const IMAGE_DOMAIN = 'doubanio.com';

const escapeHtml = (s) => s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));

// The same title always gets the same cover.
function coverNumber(title) {
  let h = 0;
  for (const ch of title) h = (h * 31 + ch.codePointAt(0)) >>> 0;
  return 101 + (h % 3);
}

// One result block in the shape of Douban's search page.
function resultBlock(category, title, year, n) {
  const cover = `https://img${n - 100}.${IMAGE_DOMAIN}/view/photo/s_ratio_poster/public/p${n}.jpg`;
  const cast = `导演 / 主演${year ? ` / ${year}` : ''}`;
  return `<div class="result"><div class="pic"><a class="nbg" href="#" title="${escapeHtml(title)}"><img src="${cover}"></a></div>`
    + `<div class="title"><h3><span>[${category}]</span>&nbsp;<a href="#">${escapeHtml(title)}</a></h3>`
    + `<span class="subject-cast">${escapeHtml(cast)}</span></div></div>`;
}

// The search page for a query: the query without a trailing year is the title found.
function searchPage(query) {
  const m = /^(.*?)\s+((?:19|20)\d{2})$/.exec(query.trim());
  const title = (m ? m[1] : query).trim();
  const year = m ? m[2] : '';
  if (!title) return '<html><body><div class="search-result">没有找到</div></body></html>';
  const n = coverNumber(title);
  return `<!doctype html><html><head><meta charset="utf-8"><title>搜索: ${escapeHtml(query)}</title></head><body>`
    + `<div class="search-result">${resultBlock('电影', title, year, n)}${resultBlock('电视剧', title, year, n)}</div></body></html>`;
}

// Returns handle(req, res) → true when it answered the request.
function createFakeDouban({ posters = DEFAULT_POSTERS } = {}) {
  return function handle(req, res) {
    if (req.method !== 'GET') return false;
    let url;
    try {
      url = new URL(req.url, 'http://localhost');
    } catch {
      return false;
    }
    if (url.pathname === '/douban/search') {
      const body = Buffer.from(searchPage(url.searchParams.get('q') || ''), 'utf8');
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': body.length });
      res.end(body);
      return true;
    }
    if (!url.pathname.startsWith('/douban-img/')) return false;
    const m = /^\/douban-img\/img\d+\.[a-z.]+\/view\/photo\/[sl]_ratio_poster\/public\/(p10[1-3])\.jpg$/.exec(url.pathname);
    const file = m && path.join(posters, `${m[1]}.jpg`);
    if (!file || !fs.existsSync(file)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return true;
    }
    const body = fs.readFileSync(file);
    res.writeHead(200, { 'Content-Type': 'image/jpeg', 'Content-Length': body.length });
    res.end(body);
    return true;
  };
}

module.exports = { createFakeDouban, searchPage };
