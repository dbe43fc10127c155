'use strict';
// The browser phone page against a node phone on the same host: how fast the page receives a download, what that
// costs the tab, and how long a tap on a video takes to show its first frame.
//
// A development service server and the real host (`mirohost --connect`, throw-away HOME) are started as in the
// end-to-end tests; a node phone (the phone simulator) joins as the administrator and makes a share link of the
// folder, which Debian's Chromium (playwright-core, no browser download) opens as the page does on a phone.
//
// Download: one file of `--bytes` (default 256 MiB; mostly a hole with a random MiB every 8 MiB, so it is cheap to
// make and nothing on the way compresses it), first by the page (timed by the page from the first byte to the file
// being whole in its store, its "data-seconds"), then by a node phone that sends "recv-stats" every 500 ms as the
// page does (timed from its first chunk to "file-complete"): the anchor, measured in the same run. Both copies are
// compared by SHA-256 outside the timed windows. While the page receives, the tab's JS heap (CDP
// Performance.getMetrics) and the largest renderer's RSS (/proc) are sampled every 250 ms; their peaks are printed,
// the heap also as its growth over the idle page.
//
// Tap to play: a 720p MP4 whose moov box is at the end (Debian's ffmpeg), played over the channel from an empty
// store `--taps` times (default 5): the time from the tap on 播放 (taken inside the page) to the first frame the
// video element presents (requestVideoFrameCallback). The median is printed against the 1.5 s target; that target
// is a goal, not a measurement, and is labelled so.
//
//   node bench/page.js --host-bin PATH [--bytes N|64M|256M] [--taps N] [--timeout-s S]
// (bench/run passes them; run it inside a loopback-only network namespace, as bench/run does)
//
// Standard output: "BENCH page.download …" and "BENCH page.play …" lines for bench/run. Exit 0 on success, 1 on
// failure or time-out, 2 on bad arguments.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..');
const { Rig, ask } = require(path.join(ROOT, 'tests/e2e/scenarios/helpers'));
const { CHROMIUM, launch, killLeftovers, sha256, rowAction, pageStore } = require(path.join(ROOT, 'tests/e2e/phone-page/support'));
const { join } = require(path.join(ROOT, 'tools/phone-sim/phone.js'));

function parseBytes(text) {
  const m = /^(\d+)([KMG]?)$/i.exec(String(text));
  if (!m) return NaN;
  return Number(m[1]) * { '': 1, K: 1 << 10, M: 1 << 20, G: 1 << 30 }[m[2].toUpperCase()];
}

function args() {
  const out = { hostBin: process.env.BENCH_HOST_BIN || '', bytes: process.env.BENCH_PAGE_BYTES || '256M', taps: 5, timeoutS: 900 };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const [k, v] = [argv[i], argv[i + 1]];
    if (k === '--host-bin') out.hostBin = v;
    else if (k === '--bytes') out.bytes = v;
    else if (k === '--taps') out.taps = Number(v);
    else if (k === '--timeout-s') out.timeoutS = Number(v);
    else { console.error(`unknown option ${k}`); process.exit(2); }
  }
  out.bytes = parseBytes(out.bytes);
  if (!out.hostBin || !Number.isSafeInteger(out.bytes) || out.bytes <= 0 || !(out.taps >= 1) || !(out.timeoutS > 0)) {
    console.error('usage: node bench/page.js --host-bin PATH [--bytes N|64M|256M] [--taps N] [--timeout-s S]');
    process.exit(2);
  }
  return out;
}

// Peak of the largest renderer's resident memory among the browser's processes (found by their profile folder).
function rendererRssMiB(profile) {
  let peak = 0;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let cmd = '';
    try { cmd = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8'); } catch { continue; }
    if (!cmd.includes(profile) || !cmd.includes('--type=renderer')) continue;
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${entry}/status`, 'utf8'));
      if (m) peak = Math.max(peak, Number(m[1]) / 1024);
    } catch { /* gone */ }
  }
  return peak;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };

async function main() {
  const opts = args();
  if (!fs.existsSync(CHROMIUM)) { console.error(`no Chromium at ${CHROMIUM} (scripts/install-deps.sh)`); process.exit(1); }
  process.env.MIROHOST_BIN = opts.hostBin;
  const limit = setTimeout(() => { console.error(`page benchmark: over ${opts.timeoutS} s`); process.exit(1); }, opts.timeoutS * 1000);
  limit.unref();
  const rig = new Rig();
  let context = null;
  let profile = '';
  try {
    await rig.startServer();
    const desktop = path.join(rig.home, 'Desktop');
    fs.mkdirSync(desktop, { recursive: true });
    const file = path.join(desktop, 'big.bin');
    const fd = fs.openSync(file, 'w');
    fs.ftruncateSync(fd, opts.bytes);
    for (let at = 0; at < opts.bytes; at += 8 << 20) {
      const n = Math.min(1 << 20, opts.bytes - at);
      fs.writeSync(fd, crypto.randomBytes(n), 0, n, at);
    }
    fs.closeSync(fd);
    const want = sha256(fs.readFileSync(file));
    const movie = path.join(desktop, 'clip720.mp4');
    const made = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=25',
      '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100', '-t', '30', '-vf', 'noise=alls=12:allf=t', '-c:v', 'libx264',
      '-preset', 'ultrafast', '-b:v', '4M', '-g', '25', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '96k', movie], { encoding: 'utf8', timeout: 120000 });
    if (made.status !== 0) throw new Error(`ffmpeg: ${made.error || made.stderr}`);
    const clip = fs.readFileSync(movie);
    if (clip.lastIndexOf(Buffer.from('moov')) < clip.length / 2) throw new Error('the clip\'s moov box is not at its end');

    await rig.startHost();
    const phone = await rig.phone({ deviceId: 'bench-node', name: 'node', activationCode: rig.bootCode });
    const share = await ask(phone, { type: 'user:create-share', folder: desktop, perms: ['download'] }, 'user:share-result');
    if (share.ok !== true) throw new Error(`share: ${JSON.stringify(share)}`);

    // ---- the page's download, with its memory sampled ----
    profile = path.join(rig.dir, 'chrome');
    context = await launch(profile, rig);
    const page = context.pages()[0] || await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    // BENCH_CONSOLE=1: the page's diagnostics, with their times, on this output.
    const debug = process.env.BENCH_CONSOLE === '1';
    if (debug) page.on('console', (m) => console.log(`console ${m.type()}: ${m.text()}`));
    await page.goto(`${rig.url}/tool?p=${rig.pairCode}&s=${share.share.token}${debug ? '&debug=1' : ''}`);
    await page.waitForSelector('li.entry[data-name="big.bin"]', { timeout: 30000 });
    // The page's own heap before any byte arrives, so that what receiving adds shows on its own.
    const heapOf = async () => ((await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'JSHeapUsedSize') || { value: 0 }).value / 1048576;
    const heapIdle = await heapOf();
    let heapPeak = heapIdle;
    let rssPeak = 0;
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        try { heapPeak = Math.max(heapPeak, await heapOf()); } catch { /* between navigations */ }
        rssPeak = Math.max(rssPeak, rendererRssMiB(profile));
        await new Promise((r) => setTimeout(r, 250));
      }
    })();
    // BENCH_PAGE_PROFILE=FILE: the page's CPU profile while it receives (open it in Chromium's DevTools).
    const profileTo = process.env.BENCH_PAGE_PROFILE || '';
    if (profileTo) { await cdp.send('Profiler.enable'); await cdp.send('Profiler.start'); }
    const saving = page.waitForEvent('download', { timeout: opts.timeoutS * 1000 });
    await rowAction(page, 'li.entry[data-name="big.bin"]', 'dl');
    const dl = await saving;
    if (profileTo) fs.writeFileSync(profileTo, JSON.stringify((await cdp.send('Profiler.stop')).profile));
    sampling = false;
    await sampler;
    const pageSeconds = Number(await page.getAttribute('li.transfer[data-state="done"]', 'data-seconds'));
    const pageStoreKind = await page.getAttribute('li.transfer[data-state="done"]', 'data-store');
    const saved = path.join(rig.dir, 'page.bin');
    await dl.saveAs(saved);
    if (sha256(fs.readFileSync(saved)) !== want) throw new Error('the page\'s copy differs from the file');
    fs.rmSync(saved);

    // ---- tap to first frame ----
    const taps = [];
    for (let i = 0; i < opts.taps; i += 1) {
      await pageStore(page, 'clear');
      await page.click('li.entry[data-name="clip720.mp4"] button.more');
      await page.waitForSelector('.action-sheet button[data-act="play"]');
      // The tap and the first frame, both on the page's clock.
      const seconds = await page.evaluate(() => new Promise((resolve, reject) => {
        const started = performance.now();
        const seen = new MutationObserver(() => {
          const v = document.querySelector('.player video');
          if (!v) return;
          seen.disconnect();
          v.requestVideoFrameCallback(() => resolve((performance.now() - started) / 1000));
        });
        seen.observe(document.body, { childList: true, subtree: true });
        setTimeout(() => reject(new Error('no first frame within 60 s')), 60000);
        document.querySelector('.action-sheet button[data-act="play"]').click();
      }));
      taps.push(seconds);
      await page.click('.player-close');
      await page.waitForSelector('.player', { state: 'detached' });
    }
    await context.close();
    context = null;

    // ---- the anchor: a node phone reporting every 500 ms ----
    const reporting = await join({ server: rig.url, pairCode: rig.pairCode, deviceId: 'bench-node-stats', name: 'node stats',
      shareToken: share.share.token, statsIntervalMs: 500, timeoutMs: 20000 });
    rig.phones.push(reporting);
    const dest = path.join(rig.dir, 'node.bin');
    let first = 0n;
    const r = await reporting.download('big.bin', dest, { share: share.share.token, onChunk: () => { if (!first) first = process.hrtime.bigint(); }, timeoutMs: opts.timeoutS * 1000 });
    const nodeSeconds = Number(process.hrtime.bigint() - first) / 1e9;
    if (r.ok !== true) throw new Error(`node download: ${JSON.stringify(r.ack)}`);
    if (sha256(fs.readFileSync(dest)) !== want) throw new Error('the node phone\'s copy differs from the file');
    fs.rmSync(dest);

    const mb = opts.bytes / 1e6;
    const pageRate = mb / pageSeconds;
    const nodeRate = mb / nodeSeconds;
    const chunkWindowMiB = 0.5; // what the host lets a phone hold unconsumed before it slows down
    console.log(`download ${opts.bytes >> 20} MiB: page ${pageRate.toFixed(1)} MB/s (${pageSeconds.toFixed(2)} s), node phone ${nodeRate.toFixed(1)} MB/s (${nodeSeconds.toFixed(2)} s); the page stored it in ${pageStoreKind}`);
    console.log(`page memory while receiving: JS heap peak ${heapPeak.toFixed(1)} MiB (${(heapPeak - heapIdle).toFixed(1)} MiB over the idle page), largest renderer RSS peak ${rssPeak.toFixed(0)} MiB`);
    console.log(`tap to first frame (720p, moov at the end, over the channel): ${taps.map((s) => s.toFixed(2)).join(' ')} s`);
    console.log(`BENCH page.download figure=${pageRate.toFixed(1)} anchor=${nodeRate.toFixed(1)} ratio=${(pageRate / nodeRate).toFixed(2)} unit=MB/s js_heap_peak_mib=${heapPeak.toFixed(1)} js_heap_growth_mib=${(heapPeak - heapIdle).toFixed(1)} renderer_rss_peak_mib=${rssPeak.toFixed(0)} chunk_window_mib=${chunkWindowMiB}`);
    console.log(`BENCH page.play figure=${median(taps).toFixed(2)} anchor=1.50 ratio=${(median(taps) / 1.5).toFixed(2)} unit=s anchor_is=target taps=${taps.length}`);
  } finally {
    if (context) await context.close().catch(() => {});
    if (profile) killLeftovers(profile);
    await rig.stop();
  }
}

main().then(() => process.exit(0), (e) => { console.error(`page benchmark failed: ${e.stack || e}`); process.exit(1); });
