// Names as the page shows them: shortened in the middle with the extension kept, and episode labels of wall cards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { build } from 'esbuild';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), 'phone-page-test-'));
process.on('exit', () => rmSync(out, { recursive: true, force: true }));
await build({ entryPoints: [join(here, '../src/names.ts')], outfile: join(out, 'names.mjs'), bundle: true, format: 'esm', platform: 'neutral', logLevel: 'error' });
const { splitName, episodeLabel, fileKind } = await import(pathToFileURL(join(out, 'names.mjs')).href);

test('a long name keeps its end and extension whole; the rest is what may be cut', () => {
  for (const [name, head, tail] of [
    ['2024年春节全家福合影（未修图版本）.jpeg', '2024年春节全家福合影（', '未修图版本）.jpeg'],
    ['a-very-long-report-name-final-v2.pdf', 'a-very-long-report-name-fi', 'nal-v2.pdf'],
    // No extension, a dot file, a dot at the end, an "extension" too long to be one: the last characters only.
    ['README-for-the-whole-project', 'README-for-the-whole-p', 'roject'],
    ['.bashrc-with-a-long-name-here', '.bashrc-with-a-long-nam', 'e-here'],
    ['ends-with-a-dot-character.', 'ends-with-a-dot-char', 'acter.'],
    ['archive.backup-of-last-year-everything', 'archive.backup-of-last-year-ever', 'ything'],
    // Emoji and characters outside the basic plane are never split.
    ['🎬🎬🎬🎬🎬假期旅行的视频剪辑😀.mp4', '🎬🎬🎬🎬🎬假期旅行', '的视频剪辑😀.mp4'],
  ]) {
    const got = splitName(name);
    assert.equal(got.head + got.tail, name, name);
    assert.equal(got.tail, tail, name);
    assert.equal(got.head, head, name);
  }
});

test('a short name is shown whole', () => {
  for (const name of ['a.txt', '照片.jpg', 'notes', '', '123456789.mp4']) assert.deepEqual(splitName(name), { head: '', tail: name }, name);
});

test('episode marks become labels; a name without one has none', () => {
  for (const [name, label] of [
    ['Friends.S01E02.720p.mkv', 'S01E02'],
    ['the.office.s3e14.mp4', 'S03E14'],
    ['三体 第 3 集.mp4', '第3集'],
    ['声生不息 第12期.mp4', '第12期'],
    ['某动画 第05话.mkv', '第5话'],
    ['Show EP 7.mp4', 'EP07'],
    ['Show.ep12.1080p.mkv', 'EP12'],
    ['狂飙（12集）.mp4', '第12集'],
    ['Inception.2010.1080p.mkv', null],
    ['Deep.Sleep.mkv', null], // "ep" inside a word is no mark
    ['流浪地球2.mp4', null],
  ]) assert.equal(episodeLabel(name), label, name);
});

test('file kinds by extension, whatever its case; anything else is a plain file', () => {
  for (const [name, kind, label] of [
    ['年度报告.PDF', 'pdf', 'PDF'], ['合同.docx', 'doc', 'DOC'], ['账单.xlsx', 'sheet', 'XLS'], ['data.csv', 'sheet', 'XLS'],
    ['汇报.pptx', 'slides', 'PPT'], ['readme.md', 'text', 'TXT'], ['歌.flac', 'audio', '♪'], ['备份.tar.gz', 'archive', 'ZIP'],
    ['app.apk', 'apk', 'APK'], ['setup.exe', 'file', ''], ['pdf', 'file', ''], ['.pdf.bak', 'file', ''],
  ]) assert.deepEqual(fileKind(name), { kind, label }, name);
});
