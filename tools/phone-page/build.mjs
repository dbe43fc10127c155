// Builds the phone page into dist/: one bundled script (the page, the Socket.IO client), the HTML and the styles.
// The development service server serves dist/ under /tool.
import { build } from 'esbuild';
import { copyFile, mkdir, rm, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { MANIFEST, iconPng, iconSvg } from './src/icon.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, 'dist');
await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });
// The page, and the worker that stores downloads off the page's thread.
for (const [entry, file] of [['src/main.ts', 'app.js'], ['src/store-worker.ts', 'store-worker.js']]) {
  await build({
    entryPoints: [join(here, entry)],
    outfile: join(out, file),
    bundle: true,
    minify: true,
    sourcemap: true,
    format: 'iife',
    target: ['chrome100', 'firefox100', 'safari15'],
    logLevel: 'warning',
  });
}
await copyFile(join(here, 'src/index.html'), join(out, 'index.html'));
await copyFile(join(here, 'src/style.css'), join(out, 'style.css'));
// What adding the page to a home screen uses: its name, how it opens, its icons.
await writeFile(join(out, 'manifest.webmanifest'), `${JSON.stringify(MANIFEST, null, 2)}\n`);
await writeFile(join(out, 'icon.svg'), iconSvg());
for (const size of [192, 512]) await writeFile(join(out, `icon-${size}.png`), iconPng(size));
