// Draws the application icons (a dark-blue shell with a light-blue
// hexagon, after the logo) and writes them as PNG, ICO and ICNS files, plus
// the raw 32 by 32 RGBA pixels of the default window icon.
// Run: node icons/generate.mjs
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const DARK = [0x18, 0x46, 0x84];
const LIGHT = [0x74, 0xc5, 0xe6];

function clamp01(v) {
  return Math.max(0, Math.min(1, v));
}

// Signed distance to a regular hexagon (pointy top) of circumradius r.
function hexDistance(x, y, r) {
  const k = [-0.866025404, 0.5, 0.577350269];
  let px = Math.abs(y);
  let py = Math.abs(x);
  const d = 2 * Math.min(k[0] * px + k[1] * py, 0);
  px -= d * k[0];
  py -= d * k[1];
  const a = r * 0.866025404;
  px -= clamp01((px + k[2] * a) / (2 * k[2] * a)) * 2 * k[2] * a - k[2] * a;
  py -= a;
  return Math.hypot(px, py) * Math.sign(py);
}

function draw(size) {
  const px = new Uint8Array(size * size * 4);
  const s = 4; // samples per axis
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < s; sy++) {
        for (let sx = 0; sx < s; sx++) {
          const u = ((x + (sx + 0.5) / s) / size) * 2 - 1;
          const v = ((y + (sy + 0.5) / s) / size) * 2 - 1;
          const inShell = (u * u) / (0.94 * 0.94) + (v * v) / (0.82 * 0.82) <= 1;
          if (!inShell) continue;
          const inHex = hexDistance(u, v, 0.5) <= 0;
          const c = inHex ? LIGHT : DARK;
          r += c[0];
          g += c[1];
          b += c[2];
          a += 255;
        }
      }
      const n = s * s;
      const i = (y * size + x) * 4;
      const cov = a / n;
      px[i + 3] = Math.round(cov);
      if (a > 0) {
        const hits = a / 255;
        px[i] = Math.round(r / hits);
        px[i + 1] = Math.round(g / hits);
        px[i + 2] = Math.round(b / hits);
      }
    }
  }
  return px;
}

const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "ascii");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
function png(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    Buffer.from(rgba.buffer, y * size * 4, size * 4).copy(raw, y * (size * 4 + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const pngs = new Map();
for (const size of [16, 24, 32, 48, 64, 128, 256, 512]) {
  const rgba = draw(size);
  pngs.set(size, { rgba, png: png(size, rgba) });
}

writeFileSync(join(here, "32x32.png"), pngs.get(32).png);
writeFileSync(join(here, "128x128.png"), pngs.get(128).png);
writeFileSync(join(here, "128x128@2x.png"), pngs.get(256).png);
writeFileSync(join(here, "32x32.rgba"), Buffer.from(pngs.get(32).rgba));

// ICO with PNG images of 16, 24, 32, 48, 64 and 256 pixels.
{
  const sizes = [16, 24, 32, 48, 64, 256];
  const header = Buffer.alloc(6 + 16 * sizes.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(sizes.length, 4);
  let offset = header.length;
  const images = [];
  sizes.forEach((size, i) => {
    const data = pngs.get(size).png;
    const e = 6 + 16 * i;
    header[e] = size >= 256 ? 0 : size;
    header[e + 1] = size >= 256 ? 0 : size;
    header.writeUInt16LE(1, e + 4);
    header.writeUInt16LE(32, e + 6);
    header.writeUInt32LE(data.length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += data.length;
    images.push(data);
  });
  writeFileSync(join(here, "icon.ico"), Buffer.concat([header, ...images]));
}

// ICNS with PNG images (ic07 128, ic08 256, ic09 512).
{
  const parts = [
    ["ic07", pngs.get(128).png],
    ["ic08", pngs.get(256).png],
    ["ic09", pngs.get(512).png],
  ].map(([type, data]) => {
    const h = Buffer.alloc(8);
    h.write(type, 0, "ascii");
    h.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([h, data]);
  });
  const body = Buffer.concat(parts);
  const h = Buffer.alloc(8);
  h.write("icns", 0, "ascii");
  h.writeUInt32BE(body.length + 8, 4);
  writeFileSync(join(here, "icon.icns"), Buffer.concat([h, body]));
}
