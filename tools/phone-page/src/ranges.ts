// Byte ranges [start, end) of a file: what a download holds, what it still needs.
export type Range = [number, number];

// [start, end) ranges without the bytes of `minus`, order kept.
export function subtractRanges(ranges: Range[], minus: Range[]): Range[] {
  let out = ranges.map(([s, e]): Range => [s, e]);
  for (const [ms, me] of minus) {
    const next: Range[] = [];
    for (const [rs, re] of out) {
      if (rs >= me || ms >= re) { next.push([rs, re]); continue; }
      if (rs < ms) next.push([rs, ms]);
      if (me < re) next.push([me, re]);
    }
    out = next;
  }
  return out;
}

// Sorted, merged union of ranges.
export function mergeRanges(ranges: Range[]): Range[] {
  const sorted = ranges.filter(([s, e]) => s < e).sort((a, b) => a[0] - b[0]);
  const out: Range[] = [];
  for (const [s, e] of sorted) {
    const last = out[out.length - 1];
    if (last && s <= last[1]) last[1] = Math.max(last[1], e); else out.push([s, e]);
  }
  return out;
}

// One range added to a merged list, without re-sorting the whole list: a download adds one per chunk, mostly at
// the end.
export function addRange(merged: Range[], [s, e]: Range): Range[] {
  const last = merged[merged.length - 1];
  if (s >= e) return merged;
  if (!last || s > last[1]) { merged.push([s, e]); return merged; }
  if (s >= last[0]) { last[1] = Math.max(last[1], e); return merged; }
  return mergeRanges([...merged, [s, e]]);
}

// Ranges read back from storage, kept only when they are well formed.
export function validRanges(v: unknown): Range[] {
  if (!Array.isArray(v)) return [];
  const ok = v.filter((r): r is Range => Array.isArray(r) && r.length === 2 && Number.isSafeInteger(r[0]) && Number.isSafeInteger(r[1]) && r[0] >= 0 && r[0] < r[1]);
  return mergeRanges(ok.map(([s, e]): Range => [s, e]));
}

export const heldBytes = (ranges: Range[]) => ranges.reduce((n, [s, e]) => n + e - s, 0);
