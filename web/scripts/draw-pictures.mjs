// Draws the page's pictures (brand mark, favicon and the two mascot poses) as 8-bit RGBA
// PNG files under public/. The drawings are simple geometric shapes, rendered with 4 × 4
// supersampling. The mascot poses come twice: for the light theme with navy outlines
// (headband, ear cups, music note), and for the dark theme ("-dark.png") with light ones,
// which a navy line would vanish against. Run it with node after changing a drawing:
// node scripts/draw-pictures.mjs

import { writeFileSync, mkdirSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const publicDir = join(here, "..", "public");

const hex = (text, alpha = 1) => [
  parseInt(text.slice(1, 3), 16),
  parseInt(text.slice(3, 5), 16),
  parseInt(text.slice(5, 7), 16),
  alpha,
];

const INK = hex("#0e2a3b");
const CUP = hex("#4bc2d6");
const FEATHER = hex("#c8743a");
const FEATHER_DARK = hex("#9c5228");
const FACE = hex("#f6e6cf");
const BEAK = hex("#f2b100");
const WHITE = hex("#ffffff");
const LAPTOP = hex("#b7c2ca");
const LAPTOP_DARK = hex("#5a6d7a");
// The outlines in the dark theme: the theme's secondary ink.
const OUTLINE_ON_DARK = hex("#c3d0d8");

// Shapes in unit coordinates (0..1 across the picture): each is a test and a colour.
const circle = (cx, cy, r, color) => ({ color, inside: (x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r });
const ellipse = (cx, cy, rx, ry, color) => ({ color, inside: (x, y) => ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1 });
const roundRect = (x0, y0, w, h, r, color) => ({
  color,
  inside: (x, y) => {
    const dx = Math.max(x0 + r - x, 0, x - (x0 + w - r));
    const dy = Math.max(y0 + r - y, 0, y - (y0 + h - r));
    return x >= x0 && x <= x0 + w && y >= y0 && y <= y0 + h && dx * dx + dy * dy <= r * r;
  },
});
const arc = (cx, cy, r, width, from, to, color) => ({
  color,
  inside: (x, y) => {
    const d = Math.hypot(x - cx, y - cy);
    const a = Math.atan2(y - cy, x - cx);
    return Math.abs(d - r) <= width / 2 && a >= from && a <= to;
  },
});
const polygon = (points, color) => ({
  color,
  inside: (x, y) => {
    let odd = false;
    for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
      const [xi, yi] = points[i];
      const [xj, yj] = points[j];
      if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) odd = !odd;
    }
    return odd;
  },
});

/** The mascot's head with headphones, centred at (cx, cy), s wide, its outlines in `outline`. */
function head(cx, cy, s, outline) {
  const u = (v) => v * s;
  return [
    arc(cx, cy + u(0.02), u(0.43), u(0.07), -Math.PI, 0, outline),
    circle(cx, cy, u(0.36), FEATHER),
    ellipse(cx - u(0.2), cy - u(0.3), u(0.07), u(0.1), FEATHER_DARK),
    ellipse(cx + u(0.2), cy - u(0.3), u(0.07), u(0.1), FEATHER_DARK),
    ellipse(cx, cy + u(0.07), u(0.27), u(0.24), FACE),
    circle(cx - u(0.12), cy - u(0.01), u(0.06), INK),
    circle(cx + u(0.12), cy - u(0.01), u(0.06), INK),
    circle(cx - u(0.1), cy - u(0.03), u(0.02), WHITE),
    circle(cx + u(0.14), cy - u(0.03), u(0.02), WHITE),
    polygon([[cx - u(0.06), cy + u(0.08)], [cx + u(0.06), cy + u(0.08)], [cx, cy + u(0.19)]], BEAK),
    roundRect(cx - u(0.5), cy - u(0.13), u(0.15), u(0.3), u(0.06), outline),
    roundRect(cx + u(0.35), cy - u(0.13), u(0.15), u(0.3), u(0.06), outline),
    roundRect(cx - u(0.46), cy - u(0.09), u(0.07), u(0.22), u(0.03), CUP),
    roundRect(cx + u(0.39), cy - u(0.09), u(0.07), u(0.22), u(0.03), CUP),
  ];
}

function render(size, shapes) {
  const pixels = Buffer.alloc(size * size * 4);
  const grid = 4;
  for (let py = 0; py < size; py += 1) {
    for (let px = 0; px < size; px += 1) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < grid; sy += 1) {
        for (let sx = 0; sx < grid; sx += 1) {
          const x = (px + (sx + 0.5) / grid) / size;
          const y = (py + (sy + 0.5) / grid) / size;
          let cr = 0, cg = 0, cb = 0, ca = 0;
          for (const shape of shapes) {
            if (!shape.inside(x, y)) continue;
            const [sr, sg, sb, sa] = shape.color;
            cr = sr * sa + cr * (1 - sa);
            cg = sg * sa + cg * (1 - sa);
            cb = sb * sa + cb * (1 - sa);
            ca = sa + ca * (1 - sa);
          }
          r += cr; g += cg; b += cb; a += ca;
        }
      }
      const n = grid * grid;
      const at = (py * size + px) * 4;
      const alpha = a / n;
      pixels[at] = alpha > 0 ? Math.round(r / n / alpha) : 0;
      pixels[at + 1] = alpha > 0 ? Math.round(g / n / alpha) : 0;
      pixels[at + 2] = alpha > 0 ? Math.round(b / n / alpha) : 0;
      pixels[at + 3] = Math.round(alpha * 255);
    }
  }
  return pixels;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

function png(size, pixels) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y += 1) pixels.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function write(path, size, shapes) {
  const file = join(publicDir, path);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, png(size, render(size, shapes)));
}

const brand = [roundRect(0.02, 0.02, 0.96, 0.96, 0.2, INK), roundRect(0.06, 0.06, 0.88, 0.88, 0.17, WHITE), ...head(0.5, 0.54, 0.72, INK)];

const onboarding = (outline) => [
  // laptop screen and base
  roundRect(0.5, 0.5, 0.4, 0.27, 0.03, LAPTOP_DARK),
  roundRect(0.52, 0.52, 0.36, 0.23, 0.02, CUP),
  polygon([[0.42, 0.77], [0.96, 0.77], [0.92, 0.82], [0.46, 0.82]], LAPTOP),
  // body
  ellipse(0.33, 0.74, 0.2, 0.17, FEATHER),
  ellipse(0.33, 0.78, 0.12, 0.11, FACE),
  ...head(0.33, 0.42, 0.46, outline),
  // music note
  circle(0.78, 0.3, 0.045, outline),
  roundRect(0.808, 0.1, 0.02, 0.21, 0.01, outline),
  polygon([[0.808, 0.1], [0.9, 0.14], [0.9, 0.19], [0.828, 0.155]], outline),
];

write("brand/mark.png", 256, brand);
write("brand/favicon.png", 64, brand);
for (const [suffix, outline] of [["", INK], ["-dark", OUTLINE_ON_DARK]]) {
  write(`mascot/headphones${suffix}.png`, 128, head(0.5, 0.54, 0.9, outline));
  write(`mascot/onboarding${suffix}.png`, 512, onboarding(outline));
}
