'use strict';
// Download and upload throughput of the real host binary on loopback, with the host's memory and CPU cost.
//
// A development service server and the host (`mirohost --connect`, in a throw-away HOME, STUN names on
// loopback) are started as in the end-to-end tests; one phone simulator joins with the boot code, so it is the
// administrator and may name absolute paths, and sends "recv-stats" every 500 ms while binary data arrives, as the
// host's direct-path pacing expects. It then downloads one file of `--bytes` from the host and uploads it back.
//
// Figures per direction: MB/s (10^6 B/s) from the request to the host's final "file-complete" (download) or
// "file-ack" (upload, after the host flushed and renamed the file); the host's peak RSS over the transfer minus
// its idle RSS (VmHWM is reset through /proc/<pid>/clear_refs before each direction, so each peak is its own);
// the host's CPU seconds (utime + stime) per GiB. Both files are compared by SHA-256 afterwards, outside the
// timed windows.
//
// Each direction's ratio is taken against the raw data channel in the same direction: the download against
// host -> phone (`--raw-down-mbps`), the upload against phone -> host (`--raw-up-mbps`), as bench/run's datachannel
// benchmark measured them in the same run (`--raw-source measured`) or as they were given (`given`). The
// download's pacing is not a ceiling the ratio is taken against; it is shown as an explanation of the gap: the
// host's direct-path limiter (a start-up ramp of 1 MiB/s doubling every 2 s, a 16 MiB/s initial rate, then, while
// the phone keeps up, 1.05 × the larger of its reported consumption and the pace in force, up to 128 MiB/s)
// as a model fed by a phone that consumes everything at once (the best any sender could do for this size under
// this pacing), and the rates the host actually set (its "自适应限速" log lines), time-averaged over the transfer.
// Uploads are paced by nothing on the host.
//
//   node bench/transfers.js --host-bin PATH [--bytes N|64M|1G] [--raw-down-mbps X] [--raw-up-mbps Y]
//        [--raw-source measured|given] [--timeout-s S]
// (defaults from BENCH_HOST_BIN, BENCH_BYTES (1G) and BENCH_RAW_MBPS ("DOWN,UP" or one figure for both, given);
// bench/run passes them)
//
// BENCH_LOG=1 prints the host's log at the end.
//
// Standard output: a table and one "BENCH download …" and one "BENCH upload …" line for bench/run. Exit 0 on
// success, 1 on failure or time-out, 2 on bad arguments.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const crypto = require('node:crypto');
const { spawn, execFileSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..');
const { join } = require(path.join(ROOT, 'tools', 'phone-sim', 'phone.js'));
const { sha256File } = require(path.join(ROOT, 'tools', 'phone-sim', 'download.js'));

const MiB = 1048576;
const GiB = 1073741824;
const STATS_MS = 500;
// As the raw benchmark sends: 256 KiB messages, waiting while more than 2 MiB are queued.
const UPLOAD_CHUNK = 262144;
const UPLOAD_HIGH_WATER = 2 * MiB;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// "1073741824", "64M", "1G", "512MiB": K, M, G are binary multiples, as everywhere in bench/.
function parseBytes(text) {
  const m = /^\s*(\d+)\s*([KkMmGg]?)(?:i?[Bb])?\s*$/.exec(String(text));
  if (!m) return NaN;
  const shift = { '': 0, K: 10, M: 20, G: 30 }[m[2].toUpperCase()];
  const v = Number(m[1]) * 2 ** shift;
  return Number.isSafeInteger(v) && v > 0 ? v : NaN;
}

// Options fall back to bench/run's environment: BENCH_BYTES, BENCH_RAW_MBPS, BENCH_HOST_BIN.
function parseArgs(argv) {
  const env = process.env;
  const o = { timeoutS: 1800, rawDown: 0, rawUp: 0, rawSource: 'none', hostBin: env.BENCH_HOST_BIN, bytes: parseBytes(env.BENCH_BYTES || '1G') };
  if (env.BENCH_RAW_MBPS) {
    const [down, up] = env.BENCH_RAW_MBPS.split(',');
    Object.assign(o, { rawDown: Number(down), rawUp: Number(up === undefined ? down : up), rawSource: 'given' });
  }
  for (let i = 0; i < argv.length; i += 2) {
    const [k, v] = [argv[i], argv[i + 1]];
    if (v === undefined) throw new Error(`${k} needs a value`);
    if (k === '--host-bin') o.hostBin = v;
    else if (k === '--bytes') o.bytes = parseBytes(v);
    else if (k === '--raw-down-mbps') o.rawDown = Number(v);
    else if (k === '--raw-up-mbps') o.rawUp = Number(v);
    else if (k === '--raw-source') o.rawSource = v;
    else if (k === '--timeout-s') o.timeoutS = Number(v);
    else throw new Error(`unknown option ${k}`);
  }
  if (!o.hostBin || !(o.bytes > 0) || !(o.timeoutS > 0) || !(o.rawDown >= 0) || !(o.rawUp >= 0)
      || !['measured', 'given', 'none'].includes(o.rawSource)) {
    throw new Error('usage: transfers.js --host-bin PATH [--bytes N|64M|1G] [--raw-down-mbps X] [--raw-up-mbps Y] '
      + '[--raw-source measured|given] [--timeout-s S]');
  }
  // A figure of 0 is no figure: nothing to compare with.
  if (!(o.rawDown > 0) && !(o.rawUp > 0)) o.rawSource = 'none';
  return o;
}

// Peer connections are opened: refuse where any interface besides loopback is up.
function nonLoopbackInterfaces() {
  return Object.entries(os.networkInterfaces())
    .filter(([, addrs]) => addrs.some((a) => !a.internal))
    .map(([name]) => name);
}

async function until(what, fn, timeoutMs, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let v;
    try { v = await fn(); } catch (e) { if (e.fatal) throw e; }
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(everyMs);
  }
}

function getJson(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { timeout: 5000 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => { try { resolve(JSON.parse(text)); } catch (e) { reject(e); } });
    });
    req.on('timeout', () => req.destroy(new Error(`GET ${url} timed out`)));
    req.on('error', reject);
  });
}

function stopProcess(child, graceMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => { try { child.kill('SIGKILL'); } catch (e) { /* gone */ } }, graceMs);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    try { child.kill('SIGTERM'); } catch (e) { clearTimeout(timer); resolve(); }
  });
}

// ---- the host process as /proc shows it ----

const CLK_TCK = (() => {
  try { return Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100; } catch (e) { return 100; }
})();

function procStatus(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => { const m = new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(text); return m ? Number(m[1]) : NaN; };
  return { rssKiB: kib('VmRSS'), hwmKiB: kib('VmHWM') };
}

function procCpuS(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The command name may hold spaces and parentheses: fields are counted after its closing one.
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK; // utime, stime
}

// Writing 5 to clear_refs sets VmHWM back to the current RSS, so the next peak belongs to the next transfer.
function resetPeak(pid) {
  try { fs.writeFileSync(`/proc/${pid}/clear_refs`, '5'); return true; } catch (e) { return false; }
}

// ---- the pacing ceiling ----

// The limiter's start-up cap: 1 MiB/s for the first 2 s of sending, doubling every 2 s.
const rampCap = (sinceStartMs) => 2 ** Math.min(Math.max(Math.floor(sinceStartMs / 2000), 0), 12) * MiB;

// The host's log lines of the adaptive limiter between two instants: [{atMs, rate}] (rate in B/s).
function rateTrace(logText, fromMs, toMs) {
  const out = [];
  const re = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) .*自适应限速: .*发送限速=(\d+)KB\/s/gm;
  for (let m; (m = re.exec(logText));) {
    const at = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], +m[7]).getTime();
    if (at >= fromMs && at <= toMs) out.push({ atMs: at, rate: Number(m[8]) * 1024 });
  }
  return out;
}

// Bytes the limiter allowed between fromMs and toMs with the rates it was given (16 MiB/s until the first
// adaptive change), under its start-up ramp counted from fromMs: the ceiling actually in force.
function allowedBytes(trace, fromMs, toMs, initialRate = 16 * MiB) {
  let bytes = 0;
  let rate = initialRate;
  let i = 0;
  for (let t = fromMs; t < toMs; t += 10) {
    while (i < trace.length && trace[i].atMs <= t) rate = trace[i++].rate;
    bytes += Math.min(rate, rampCap(t - fromMs)) * Math.min(10, toMs - t) / 1000;
  }
  return bytes;
}

// The limiter fed by a phone that consumes every byte at once and reports every STATS_MS: the time the fastest
// possible sender would need for `total` bytes, never faster than the raw channel (`rawBps`, 0: unknown).
function modelPacedSeconds(total, rawBps) {
  const stepMs = 5;
  let rate = 16 * MiB;
  let sent = 0;
  let consume = 0;
  let lastWritten = 0;
  let lastStatsAt = -1;
  for (let t = 0; t < 3600e3; t += stepMs) {
    if (t > 0 && t % STATS_MS === 0) {
      if (lastStatsAt >= 0) {
        const sample = (sent - lastWritten) / ((t - lastStatsAt) / 1000);
        if (sample > 0) {
          consume = consume === 0 ? sample : 0.7 * consume + 0.3 * sample;
          // The phone never holds bytes back here, so the pace probes 5 % above the larger of
          // consumption and the pace in force.
          rate = Math.min(Math.max(Math.max(consume, rate) * 1.05, 512000), 128 * MiB);
        }
      }
      lastWritten = sent;
      lastStatsAt = t;
    }
    let r = Math.min(rate, rampCap(t));
    if (rawBps > 0) r = Math.min(r, rawBps);
    const step = r * stepMs / 1000;
    if (sent + step >= total) return (t + (total - sent) / r * 1000) / 1000;
    sent += step;
  }
  return Infinity;
}

// ---- the run ----

async function makeSource(file, bytes) {
  // Random blocks, each stamped with its index, so a misplaced block would change the file's hash.
  const block = crypto.randomBytes(MiB);
  const fd = fs.openSync(file, 'w');
  try {
    for (let pos = 0, i = 0; pos < bytes; pos += MiB, i++) {
      const n = Math.min(MiB, bytes - pos);
      block.writeUInt32LE(i, 0);
      fs.writeSync(fd, block, 0, n, pos);
    }
  } finally {
    fs.closeSync(fd);
  }
}

class Rig {
  async start(hostBin) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirohost-bench-transfers-'));
    this.home = path.join(this.dir, 'home');
    this.logDir = path.join(this.home, 'Documents', 'mirohost_logs');
    fs.mkdirSync(this.home, { recursive: true });

    const serverOut = path.join(this.dir, 'server.out');
    let fd = fs.openSync(serverOut, 'w');
    this.server = spawn(process.execPath, [path.join(ROOT, 'tools/service-server/server.js'), '--port', '0',
      '--host', '127.0.0.1', '--no-turn', '--data', path.join(this.dir, 'srv')], { stdio: ['ignore', fd, fd] });
    fs.closeSync(fd);
    this.url = await until('the service server to listen', () => {
      const m = /service server listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(fs.readFileSync(serverOut, 'utf8'));
      if (!m && this.server.exitCode !== null) throw Object.assign(new Error('service server exited'), { fatal: true });
      return m && m[1];
    }, 15000);

    fd = fs.openSync(path.join(this.dir, 'host.out'), 'w');
    this.host = spawn(hostBin, ['--connect'], {
      stdio: ['ignore', fd, fd],
      env: {
        PATH: process.env.PATH, LANG: 'C.UTF-8',
        HOME: this.home, XDG_CONFIG_HOME: path.join(this.home, '.config'),
        MIROHOST_SERVER_URL: this.url, QT_QPA_PLATFORM: 'offscreen',
        // STUN names resolve to loopback so nothing is looked up outside.
        MIROHOST_STUN_HOSTS_19302: '127.0.0.1', MIROHOST_STUN_HOSTS_3478: '127.0.0.1',
      },
    });
    fs.closeSync(fd);
    const h = await until('the host to register', async () => {
      if (this.host.exitCode !== null) throw Object.assign(new Error(`host exited: ${this.tail()}`), { fatal: true });
      const state = await getJson(this.url + '/dev/state');
      const x = state.hosts && state.hosts[0];
      return x && x.online && x.pairCode ? x : null;
    }, 30000);
    this.pairCode = h.pairCode;
    this.bootCode = await until('the boot code', () => {
      const list = JSON.parse(fs.readFileSync(path.join(this.logDir, 'act-codes.json'), 'utf8'));
      const e = list.find((x) => x.auto !== false && !x.used);
      return e && e.code;
    }, 15000);
  }

  log() { try { return fs.readFileSync(path.join(this.logDir, 'app.log'), 'utf8'); } catch (e) { return ''; } }
  tail(n = 20) { return this.log().split('\n').slice(-n).join('\n'); }

  async stop() {
    if (this.phone) await this.phone.close().catch(() => {});
    await stopProcess(this.host);
    await stopProcess(this.server);
    if (process.env.BENCH_LOG === '1') process.stdout.write(`--- host log ---\n${this.log()}--- end of host log ---\n`);
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Runs one direction with the host's figures around it. `go` resolves to {ok, detail}.
async function measure(pid, bytes, go) {
  const peakReset = resetPeak(pid);
  const before = procStatus(pid);
  const cpu0 = procCpuS(pid);
  const t0 = Date.now();
  const p0 = performance.now();
  const r = await go();
  const seconds = (performance.now() - p0) / 1000;
  const t1 = Date.now();
  const cpuS = procCpuS(pid) - cpu0;
  const after = procStatus(pid);
  return {
    ...r, seconds, t0, t1, cpuS, peakReset,
    mbps: bytes / seconds / 1e6,
    cpuPerGiB: cpuS / (bytes / GiB),
    rssBeforeKiB: before.rssKiB,
    peakKiB: after.hwmKiB,
    rssAfterKiB: after.rssKiB,
  };
}

async function main(o) {
  const rig = new Rig();
  const stopAll = async () => { await rig.stop().catch(() => {}); };
  process.once('SIGTERM', () => { stopAll().finally(() => process.exit(1)); });
  process.once('SIGINT', () => { stopAll().finally(() => process.exit(1)); });
  try {
    return await run(rig, o);
  } finally {
    await stopAll();
  }
}

async function run(rig, o) {
  const perTransferMs = (60 + o.bytes / 1e6) * 1000; // even 1 MB/s finishes; a stuck transfer still ends
  await rig.start(o.hostBin);
  const pid = rig.host.pid;
  const src = path.join(rig.dir, 'source.bin');
  const dest = path.join(rig.dir, 'downloaded.bin');
  const upDir = path.join(rig.dir, 'uploads');
  fs.mkdirSync(upDir);
  await makeSource(src, o.bytes);

  rig.phone = await join({ server: rig.url, pairCode: rig.pairCode, deviceId: 'bench-transfers', name: 'bench',
    activationCode: rig.bootCode, statsIntervalMs: STATS_MS, timeoutMs: 30000 });
  const phone = rig.phone;
  const sel = await phone.selectedPath().catch(() => null);
  if (sel && sel.relayed) throw new Error('the phone is on a relayed path; this benchmark measures the direct path');
  // Let the opening's follow-ups (path probe, statistics, records) pass before the idle figure.
  await sleep(3000);
  const idle = procStatus(pid);
  console.log(`host pid ${pid}: idle RSS ${(idle.rssKiB / 1024).toFixed(1)} MiB (lifetime peak so far ${(idle.hwmKiB / 1024).toFixed(1)} MiB); `
    + `path ${sel ? `${sel.local}/${sel.remote}` : '?'}; recv-stats every ${STATS_MS} ms`);

  const logFrom = Buffer.byteLength(rig.log());
  const dl = await measure(pid, o.bytes, async () => {
    const r = await Promise.race([
      phone.download(src, dest, { timeoutMs: 60000 }),
      sleep(perTransferMs).then(() => { throw new Error(`download: not complete within ${perTransferMs / 1000} s`); }),
    ]);
    if (!r.ok) throw new Error(`download refused: ${JSON.stringify(r.ack)}`);
    if (r.received !== o.bytes) throw new Error(`download: ${r.received} of ${o.bytes} bytes`);
    return { chunks: r.chunks.length, maxChunk: Math.max(...r.chunks.map((c) => c[1])) };
  });
  console.log(`download: ${dl.mbps.toFixed(1)} MB/s in ${dl.seconds.toFixed(2)} s (${dl.chunks} chunks of ≤ ${dl.maxChunk} B)`);
  // The limiter goes back to its ramp after 5 s without sends; the upload does not use it anyway.
  await sleep(1000);

  const ul = await measure(pid, o.bytes, async () => {
    const ack = await Promise.race([
      phone.upload(src, { fileName: 'uploaded.bin', subPath: upDir, chunkSize: UPLOAD_CHUNK, maxBuffered: UPLOAD_HIGH_WATER, timeoutMs: 120000 }),
      sleep(perTransferMs).then(() => { throw new Error(`upload: no answer within ${perTransferMs / 1000} s`); }),
    ]);
    if (ack.success !== true) throw new Error(`upload refused: ${JSON.stringify(ack)}`);
    return {};
  });
  console.log(`upload:   ${ul.mbps.toFixed(1)} MB/s in ${ul.seconds.toFixed(2)} s`);
  const idleAfter = procStatus(pid);

  // Outside the timed windows: both copies must be the source, byte for byte.
  const want = await sha256File(src);
  const uploaded = path.join(upDir, 'uploaded.bin');
  const dlHash = await sha256File(dest);
  fs.rmSync(dest);
  const ulHash = fs.existsSync(uploaded) ? await sha256File(uploaded) : 'missing';
  if (dlHash !== want) throw new Error('the downloaded file differs from the source');
  if (ulHash !== want) throw new Error('the uploaded file differs from the source');

  // The download's pacing, from the host's own rate changes and from the model: an explanation of the gap to the
  // raw channel, not a ceiling the ratio is taken against.
  const log = Buffer.from(rig.log()).subarray(logFrom).toString('utf8');
  const trace = rateTrace(log, dl.t0 - 1000, dl.t1);
  const allowed = allowedBytes(trace, dl.t0, dl.t1);
  const tracedCeiling = allowed / ((dl.t1 - dl.t0) / 1000) / 1e6;
  const maxRate = trace.length ? Math.max(...trace.map((x) => x.rate)) : 16 * MiB;
  const lastRate = trace.length ? trace[trace.length - 1].rate : 16 * MiB;
  const rawDown = o.rawDown > 0 ? o.rawDown : NaN;
  const rawUp = o.rawUp > 0 ? o.rawUp : NaN;
  const modelS = modelPacedSeconds(o.bytes, Number.isFinite(rawDown) ? rawDown * 1e6 : 0);
  const modelCeiling = o.bytes / modelS / 1e6;
  const dlRatio = dl.mbps / rawDown;
  const ulRatio = ul.mbps / rawUp;
  const source = o.rawSource === 'measured' ? 'measured in this run' : o.rawSource === 'given' ? 'given, not measured' : 'none';

  const mib = (kib) => (kib / 1024).toFixed(1);
  const f = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : '?');
  const dlDelta = (dl.peakKiB - idle.rssKiB) / 1024;
  const ulDelta = (ul.peakKiB - idle.rssKiB) / 1024;
  const row = (what, a, b) => console.log(`${what.padEnd(46)} ${String(a).padStart(14)} ${String(b).padStart(14)}`);
  console.log('');
  row('', 'download', 'upload');
  row('throughput, MB/s (1e6 B/s)', dl.mbps.toFixed(1), ul.mbps.toFixed(1));
  row('time, s', dl.seconds.toFixed(2), ul.seconds.toFixed(2));
  row('raw channel, same direction, MB/s', f(rawDown, 1), f(rawUp, 1));
  row(`  (${source})`, 'host -> phone', 'phone -> host');
  row('ratio to the raw channel (goal ≥ 0.90)', f(dlRatio), f(ulRatio));
  row('host RSS before, MiB', mib(dl.rssBeforeKiB), mib(ul.rssBeforeKiB));
  row('host peak RSS (VmHWM), MiB', mib(dl.peakKiB), mib(ul.peakKiB));
  row('host peak - idle RSS, MiB (goal ≤ 64)', dlDelta.toFixed(1), ulDelta.toFixed(1));
  row('host CPU, s', dl.cpuS.toFixed(2), ul.cpuS.toFixed(2));
  row('host CPU, s per GiB', dl.cpuPerGiB.toFixed(2), ul.cpuPerGiB.toFixed(2));
  console.log(`host idle RSS ${mib(idle.rssKiB)} MiB before, ${mib(idleAfter.rssKiB)} MiB after both transfers`
    + `${dl.peakReset ? '' : '; VmHWM could not be reset (not root?): peaks are lifetime peaks'}`);
  console.log(`the download's pacing, as an explanation (not part of the ratio): a sender limited only by the host's pacing`
    + `${Number.isFinite(rawDown) ? ' and the raw channel' : ''} needs ${modelS.toFixed(1)} s for this size (${f(modelCeiling, 1)} MB/s); `
    + `the rates the host set allowed ${f(tracedCeiling, 1)} MB/s on average (${trace.length} adaptive changes, highest `
    + `${(maxRate / MiB).toFixed(1)} MiB/s, last ${(lastRate / MiB).toFixed(1)} MiB/s, cap 128 MiB/s)`);
  console.log('SHA-256 of both copies matches the source');

  console.log(`BENCH download figure=${f(dl.mbps, 1)} anchor=${f(rawDown, 1)} ratio=${f(dlRatio)} unit=MB/s raw=${o.rawSource} `
    + `rss_delta_mib=${f(dlDelta, 1)} idle_rss_mib=${mib(idle.rssKiB)} cpu_s_per_gib=${f(dl.cpuPerGiB)} bytes=${o.bytes}`);
  console.log(`BENCH upload figure=${f(ul.mbps, 1)} anchor=${f(rawUp, 1)} ratio=${f(ulRatio)} unit=MB/s raw=${o.rawSource} `
    + `rss_delta_mib=${f(ulDelta, 1)} idle_rss_mib=${mib(idle.rssKiB)} cpu_s_per_gib=${f(ul.cpuPerGiB)} bytes=${o.bytes}`);
}

let opts;
try {
  opts = parseArgs(process.argv.slice(2));
} catch (e) {
  process.stderr.write(`${e.message}\n`);
  process.exit(2);
}
if (nonLoopbackInterfaces().length) {
  process.stderr.write(`refusing to open peer connections with interfaces besides loopback up (${nonLoopbackInterfaces().join(', ')});\n`
    + 'run inside a loopback-only namespace (bench/run does this).\n');
  process.exit(2);
}
const guard = setTimeout(() => {
  process.stderr.write(`transfers: gave up after ${opts.timeoutS} s\n`);
  process.kill(process.pid, 'SIGTERM');
}, opts.timeoutS * 1000);
main(opts).then(
  () => { clearTimeout(guard); process.exit(0); },
  (e) => { process.stderr.write(`transfers: ${e.stack || e.message}\n`); process.exit(1); },
);
