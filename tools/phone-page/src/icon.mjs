// The page's icon, drawn at build time: a white folder on the accent blue, in a rounded square. The same shapes
// give the SVG (favicon, any size) and the PNGs a home screen asks for, so nothing binary lives in the sources.
import { deflateSync } from 'node:zlib';

const BLUE = [0x2f, 0x6f, 0xde];
// In units of the icon's side: the square's corner radius, the folder's tab and body.
const CORNER = 0.22;
const TAB = { x: 0.2, y: 0.27, w: 0.26, h: 0.12, r: 0.04 };
const BODY = { x: 0.2, y: 0.34, w: 0.6, h: 0.4, r: 0.05 };

export function iconSvg() {
  const rect = (b, fill) => `<rect x="${b.x * 100}" y="${b.y * 100}" width="${b.w * 100}" height="${b.h * 100}" rx="${b.r * 100}" fill="${fill}"/>`;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">` +
    `<rect width="100" height="100" rx="${CORNER * 100}" fill="#2f6fde"/>${rect(TAB, '#dbe7fb')}${rect(BODY, '#ffffff')}</svg>\n`;
}

function inRounded(px, py, b) {
  if (px < b.x || py < b.y || px > b.x + b.w || py > b.y + b.h) return false;
  const cx = Math.min(Math.max(px, b.x + b.r), b.x + b.w - b.r);
  const cy = Math.min(Math.max(py, b.y + b.r), b.y + b.h - b.r);
  return (px - cx) ** 2 + (py - cy) ** 2 <= b.r ** 2;
}

// RGBA of the icon at `size` pixels, 4×4 samples a pixel for smooth edges.
function pixels(size) {
  const out = Buffer.alloc(size * size * 4);
  const square = { x: 0, y: 0, w: 1, h: 1, r: CORNER };
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      const acc = [0, 0, 0, 0];
      for (let sy = 0; sy < 4; sy += 1) {
        for (let sx = 0; sx < 4; sx += 1) {
          const px = (x + (sx + 0.5) / 4) / size;
          const py = (y + (sy + 0.5) / 4) / size;
          if (!inRounded(px, py, square)) continue;
          const c = inRounded(px, py, BODY) ? [255, 255, 255] : inRounded(px, py, TAB) ? [0xdb, 0xe7, 0xfb] : BLUE;
          acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 255;
        }
      }
      const i = (y * size + x) * 4;
      const n = acc[3] / 255;
      out[i] = n ? Math.round(acc[0] / n) : 0;
      out[i + 1] = n ? Math.round(acc[1] / n) : 0;
      out[i + 2] = n ? Math.round(acc[2] / n) : 0;
      out[i + 3] = Math.round(acc[3] / 16);
    }
  }
  return out;
}

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

export function iconPng(size) {
  const rgba = pixels(size);
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y += 1) rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bits per channel
  header[9] = 6; // RGBA
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

export const MANIFEST = {
  name: '文件助手',
  short_name: '文件助手',
  description: '在手机上浏览、下载和上传电脑里的文件',
  lang: 'zh-CN',
  start_url: '/tool',
  scope: '/tool',
  display: 'standalone',
  background_color: '#f6f7f9',
  theme_color: '#f6f7f9',
  icons: [
    { src: '/tool/icon.svg', sizes: 'any', type: 'image/svg+xml' },
    { src: '/tool/icon-192.png', sizes: '192x192', type: 'image/png' },
    { src: '/tool/icon-512.png', sizes: '512x512', type: 'image/png', purpose: 'any' },
  ],
};
