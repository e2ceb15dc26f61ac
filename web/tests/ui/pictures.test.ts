// The mascot's drawings stay readable in the dark theme: their outer outline (the opaque
// pixels at the edge of the figure) stands out from the dark window by at least 3:1, the
// contrast that graphics need. Navy outlines on the dark window came to 1.22:1.

import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { readPng } from "../support/png";
import { mascotPictures } from "../../src/ui/Mascot";

const web = join(__dirname, "..", "..");

/** The dark theme's window colour, as the stylesheet sets it. */
function darkWindow(): number[] {
  const css = readFileSync(join(web, "src", "styles", "index.css"), "utf8");
  const dark = css.slice(css.indexOf(':root[data-theme="dark"]'));
  const hex = /--dc-window:\s*#([0-9a-f]{6})/i.exec(dark)![1];
  return [0, 2, 4].map((at) => parseInt(hex.slice(at, at + 2), 16));
}

function luminance([r, g, b]: number[]): number {
  const linear = (v: number) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function contrast(a: number[], b: number[]): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (light + 0.05) / (dark + 0.05);
}

/** The share of the figure's outline pixels that stand out from `background` by less than 3:1. */
function faintOutline(path: string, background: number[]): { outline: number; faint: number } {
  const { width, height, pixels } = readPng(path);
  const alpha = (x: number, y: number) => (x < 0 || y < 0 || x >= width || y >= height ? 0 : pixels[(y * width + x) * 4 + 3]);
  let outline = 0;
  let faint = 0;
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      if (alpha(x, y) < 255) continue;
      const nearOutside = [[2, 0], [-2, 0], [0, 2], [0, -2]].some(([dx, dy]) => alpha(x + dx, y + dy) < 128);
      if (!nearOutside) continue;
      outline += 1;
      const at = (y * width + x) * 4;
      if (contrast([pixels[at], pixels[at + 1], pixels[at + 2]], background) < 3) faint += 1;
    }
  }
  return { outline, faint };
}

describe("the mascot in the dark theme", () => {
  it.each(["onboarding", "headphones"] as const)("%s: its outline stands out from the dark window", (pose) => {
    const { dark, light } = mascotPictures(pose);
    const window = darkWindow();
    const drawn = faintOutline(join(web, "public", dark), window);
    expect(drawn.outline).toBeGreaterThan(100);
    expect(drawn.faint).toBe(0);
    // The light theme's drawing, navy-outlined, is the one that would vanish there.
    expect(faintOutline(join(web, "public", light), window).faint).toBeGreaterThan(drawn.outline / 4);
  });
});
