// How names are shown: a long file name is shortened in its middle, so that its end and extension stay in view,
// and an episode of a series says which one it is.

// The end of a name that always stays visible: the extension with a few characters before it. The rest (`head`)
// is what the row may cut, with an ellipsis, when the name does not fit. Characters are counted by code point, so
// no emoji or rare CJK character is ever split in two.
export function splitName(name: string, keep = 6): { head: string; tail: string } {
  const chars = Array.from(name);
  const dot = name.lastIndexOf('.');
  // "name.ext" with a short extension; a dot file (".bashrc") or a trailing dot has none.
  const ext = dot > 0 && dot < name.length - 1 && name.length - dot <= 10 ? Array.from(name.slice(dot)).length : 0;
  const tailLength = Math.min(chars.length, ext + keep);
  // A name about as short as its tail is shown whole, as its tail: there is nothing worth cutting.
  if (chars.length - tailLength < 4) return { head: '', tail: name };
  return { head: chars.slice(0, chars.length - tailLength).join(''), tail: chars.slice(chars.length - tailLength).join('') };
}

const pad2 = (n: string) => String(Number(n)).padStart(2, '0');

// Which episode a file name marks, as a label for its card: "S01E02" for "s1e2", "EP05" for "ep 5", "第3集" for
// "第 3 集" or "（3集）" (话 and 期 kept as written); null when there is no mark.
export function episodeLabel(name: string): string | null {
  const se = /s(\d{1,2})\s*e(\d{1,3})/i.exec(name);
  if (se) return `S${pad2(se[1])}E${pad2(se[2])}`;
  const cjk = /第\s*(\d+)\s*([集话期])/.exec(name);
  if (cjk) return `第${Number(cjk[1])}${cjk[2]}`;
  const ep = /(?:^|[^a-z])ep\s*(\d+)/i.exec(name);
  if (ep) return `EP${pad2(ep[1])}`;
  const counted = /[（(]?(\d{1,3})\s*([集话])[）)]?/.exec(name);
  if (counted) return `第${Number(counted[1])}${counted[2]}`;
  return null;
}

// What kind of file a name is, for its icon: a small label on a tinted tile ("PDF", "DOC", "♪" …); 'file' with no
// label for the rest. Pictures and videos have icons of their own.
const KINDS: [string, string, RegExp][] = [
  ['pdf', 'PDF', /\.pdf$/i],
  ['doc', 'DOC', /\.(docx?|odt|rtf|pages|wps)$/i],
  ['sheet', 'XLS', /\.(xlsx?|csv|ods|numbers|et)$/i],
  ['slides', 'PPT', /\.(pptx?|odp|key|dps)$/i],
  ['text', 'TXT', /\.(txt|md|log|json|xml|ini|srt|ass)$/i],
  ['audio', '♪', /\.(mp3|flac|wav|aac|m4a|ogg|opus|wma|ape)$/i],
  ['archive', 'ZIP', /\.(zip|rar|7z|tar|gz|tgz|bz2|xz|zst)$/i],
  ['apk', 'APK', /\.apk$/i],
];
export function fileKind(name: string): { kind: string; label: string } {
  for (const [kind, label, pattern] of KINDS) if (pattern.test(name)) return { kind, label };
  return { kind: 'file', label: '' };
}
