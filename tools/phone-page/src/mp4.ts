// What a player needs to know of an MP4 that is still arriving: where its top-level moov box is, and, from the
// moov's sample tables, which byte ranges hold the samples of which moment. With that the page can tell how far
// the bytes held so far can be played from a given time, and which byte to ask for first after a seek.
import type { Range } from './download';

export interface Box { type: string; offset: number; size: number }

// Reads bytes [pos, pos + n) when they are held, else null.
export type Reader = (pos: number, n: number) => Promise<Uint8Array | null>;

const fourcc = (b: Uint8Array, at: number) => String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
const u32 = (b: Uint8Array, at: number) => ((b[at] << 24) >>> 0) + (b[at + 1] << 16) + (b[at + 2] << 8) + b[at + 3];
const u64 = (b: Uint8Array, at: number) => u32(b, at) * 4294967296 + u32(b, at + 4);

// Walks the file's top-level boxes as far as held bytes allow: the moov box, "absent" when the walk ended without
// one (malformed, or a box running to the end), or "unknown" while a box header is not yet held.
export async function locateMoov(read: Reader, fileSize: number): Promise<Box | 'absent' | 'unknown'> {
  let pos = 0;
  for (let guard = 0; guard < 10000 && pos + 8 <= fileSize; guard += 1) {
    const head = await read(pos, Math.min(16, fileSize - pos));
    if (!head) return 'unknown';
    let size = u32(head, 0);
    const type = fourcc(head, 4);
    if (size === 1) {
      if (head.length < 16) return 'absent';
      size = u64(head, 8);
      if (size < 16) return 'absent';
    } else if (size === 0) {
      size = fileSize - pos;
    }
    if (size < 8) return 'absent';
    if (type === 'moov') return { type, offset: pos, size: Math.min(size, fileSize - pos) };
    pos += size;
  }
  return 'absent';
}

export interface Track {
  kind: 'video' | 'audio' | 'other';
  // Per sample, in decoding order: start time in seconds, byte offset, size, and whether decoding may begin there.
  times: Float64Array;
  offsets: Float64Array;
  sizes: Uint32Array;
  sync: Uint8Array;
}

export interface SampleIndex { duration: number; tracks: Track[] }

function children(b: Uint8Array, start: number, end: number): Box[] {
  const out: Box[] = [];
  let pos = start;
  while (pos + 8 <= end) {
    let size = u32(b, pos);
    let head = 8;
    if (size === 1) { size = u64(b, pos + 8); head = 16; }
    else if (size === 0) size = end - pos;
    if (size < head || pos + size > end) break;
    out.push({ type: fourcc(b, pos + 4), offset: pos, size });
    pos += size;
  }
  return out;
}
const headerOf = (b: Uint8Array, box: Box) => (u32(b, box.offset) === 1 ? 16 : 8);
const inside = (b: Uint8Array, box: Box) => children(b, box.offset + headerOf(b, box), box.offset + box.size);
const find = (b: Uint8Array, box: Box | undefined, type: string) => (box ? inside(b, box).find((c) => c.type === type) : undefined);
const body = (b: Uint8Array, box: Box) => box.offset + headerOf(b, box);

// The sample tables of every track of a moov box (its bytes, from its header on).
export function parseMoov(moov: Uint8Array): SampleIndex {
  const root: Box = { type: 'moov', offset: 0, size: moov.length };
  let duration = 0;
  const mvhd = find(moov, root, 'mvhd');
  if (mvhd) {
    const p = body(moov, mvhd);
    const v1 = moov[p] === 1;
    const scale = u32(moov, p + (v1 ? 20 : 12));
    const d = v1 ? u64(moov, p + 24) : u32(moov, p + 16);
    if (scale) duration = d / scale;
  }
  const tracks: Track[] = [];
  for (const trak of inside(moov, root).filter((c) => c.type === 'trak')) {
    const mdia = find(moov, trak, 'mdia');
    const mdhd = find(moov, mdia, 'mdhd');
    const hdlr = find(moov, mdia, 'hdlr');
    const stbl = find(moov, find(moov, mdia, 'minf'), 'stbl');
    if (!mdhd || !stbl) continue;
    const mp = body(moov, mdhd);
    const timescale = u32(moov, mp + (moov[mp] === 1 ? 20 : 12)) || 1;
    const handler = hdlr ? fourcc(moov, body(moov, hdlr) + 8) : '';
    const kind = handler === 'vide' ? 'video' : handler === 'soun' ? 'audio' : 'other';
    const t = (type: string) => find(moov, stbl, type);
    const stsz = t('stsz');
    const stsc = t('stsc');
    const stco = t('stco') || t('co64');
    const stts = t('stts');
    if (!stsz || !stsc || !stco || !stts) continue;

    let p = body(moov, stsz) + 4;
    const fixed = u32(moov, p);
    const count = u32(moov, p + 4);
    p += 8;
    const sizes = new Uint32Array(count);
    for (let i = 0; i < count; i += 1) sizes[i] = fixed || u32(moov, p + 4 * i);

    p = body(moov, stts) + 4;
    const times = new Float64Array(count);
    let n = 0;
    let ticks = 0;
    for (let e = 0, entries = u32(moov, p); e < entries && n < count; e += 1) {
      const c = u32(moov, p + 4 + 8 * e);
      const delta = u32(moov, p + 8 + 8 * e);
      for (let k = 0; k < c && n < count; k += 1) { times[n++] = ticks / timescale; ticks += delta; }
    }
    for (; n < count; n += 1) times[n] = ticks / timescale;

    const co64 = stco.type === 'co64';
    p = body(moov, stco) + 4;
    const chunks = u32(moov, p);
    const chunkOffset = (c: number) => (co64 ? u64(moov, p + 4 + 8 * c) : u32(moov, p + 4 + 4 * c));

    const q = body(moov, stsc) + 4;
    const runs = u32(moov, q);
    const offsets = new Float64Array(count);
    let sample = 0;
    for (let r = 0; r < runs && sample < count; r += 1) {
      const first = u32(moov, q + 4 + 12 * r) - 1;
      const per = u32(moov, q + 8 + 12 * r);
      const last = r + 1 < runs ? u32(moov, q + 4 + 12 * (r + 1)) - 1 : chunks;
      for (let c = first; c < last && c < chunks && sample < count; c += 1) {
        let at = chunkOffset(c);
        for (let k = 0; k < per && sample < count; k += 1) { offsets[sample] = at; at += sizes[sample]; sample += 1; }
      }
    }
    const sync = new Uint8Array(count);
    const stss = t('stss');
    if (stss && kind === 'video') {
      const s = body(moov, stss) + 4;
      for (let e = 0, entries = u32(moov, s); e < entries; e += 1) {
        const i = u32(moov, s + 4 + 4 * e) - 1;
        if (i >= 0 && i < count) sync[i] = 1;
      }
    } else {
      sync.fill(1);
    }
    tracks.push({ kind, times, offsets, sizes, sync });
    if (!duration && count) duration = ticks / timescale;
  }
  return { duration, tracks: tracks.filter((tr) => tr.kind !== 'other' && tr.times.length > 0) };
}

function isHeld(held: Range[], start: number, end: number): boolean {
  let lo = 0;
  let hi = held.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (held[mid][1] <= start) lo = mid + 1;
    else if (held[mid][0] > start) hi = mid - 1;
    else return held[mid][1] >= end;
  }
  return false;
}

// The sample decoding must begin at to show time `t`: the last sample at or before it, and for video the sync
// sample before that.
function startSample(track: Track, t: number): number {
  let lo = 0;
  let hi = track.times.length - 1;
  let i = 0;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (track.times[mid] <= t) { i = mid; lo = mid + 1; } else hi = mid - 1;
  }
  while (i > 0 && !track.sync[i]) i -= 1;
  return i;
}

// Where a player starts every track when it seeks to `t`: the video's sync sample before it. The demuxer seeks the
// video track and puts the others at that sample's time, so the sound from there to `t` is read and decoded too;
// when those bytes are zeros, the audio decoder fails (Chromium: PIPELINE_ERROR_DECODE).
function seekTime(index: SampleIndex, t: number): number {
  let from = t;
  for (const track of index.tracks) if (track.kind === 'video') from = Math.min(from, track.times[startSample(track, t)]);
  return from;
}

// The sound starts a little before that moment: an edit list shifts it by the encoder's priming, and the demuxer
// lands on the sample before.
const AUDIO_LEAD_S = 0.25;
function firstSample(track: Track, from: number): number {
  return startSample(track, track.kind === 'video' ? from : Math.max(0, from - AUDIO_LEAD_S));
}

// How far playing from `t` can go with the held ranges (sorted, merged): the time of the first sample, on any
// track, whose bytes are not all held, counted from where a seek to `t` starts; the duration when nothing is
// missing, at most `t` when playing cannot start there.
export function playableUntil(index: SampleIndex, held: Range[], t: number): number {
  const from = seekTime(index, t);
  let limit = index.duration;
  for (const track of index.tracks) {
    const first = firstSample(track, from);
    for (let i = first; i < track.times.length; i += 1) {
      if (!isHeld(held, track.offsets[i], track.offsets[i] + track.sizes[i])) {
        limit = Math.min(limit, i === first ? Math.min(t, track.times[i]) : track.times[i]);
        break;
      }
    }
  }
  return limit;
}

// The first byte needed to play from `t`: the smallest offset among the tracks' starting samples.
export function offsetFor(index: SampleIndex, t: number): number {
  const from = seekTime(index, t);
  let best = Infinity;
  for (const track of index.tracks) best = Math.min(best, track.offsets[firstSample(track, from)]);
  return Number.isFinite(best) ? best : 0;
}
