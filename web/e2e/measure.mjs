// Measures the built page in headless chromium, in preview mode:
//   page.js_brotli_kb   the scripts the page loads until the dashboard is drawn, each
//                       compressed with brotli (quality 11), in KB (1,000 bytes)
//   page.first_render_ms  from navigation start to the first frame that shows the dashboard,
//                       the median of several fresh loads
//   node e2e/measure.mjs --dist <built page> [--runs N]

import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { brotliCompressSync, constants } from "node:zlib";
import { launchChromium, PANEL, serve } from "./lib.mjs";

const { values } = parseArgs({ options: { dist: { type: "string" }, runs: { type: "string" } } });
const runs = Number(values.runs ?? 15);

// Records the time of the first animation frame after the dashboard entered the document.
function watchDashboard() {
  const seen = () => document.querySelector("[data-screen=dashboard]");
  const observer = new MutationObserver(() => {
    if (!seen()) return;
    observer.disconnect();
    requestAnimationFrame(() => {
      window.__dashboardDrawnAt = performance.now();
    });
  });
  observer.observe(document, { childList: true, subtree: true });
}

const server = await serve(values.dist);
const browser = await launchChromium();
const scripts = new Set();
const times = [];
try {
  for (let run = 0; run < runs; run += 1) {
    const context = await browser.newContext({ viewport: PANEL });
    await context.addInitScript(watchDashboard);
    const page = await context.newPage();
    page.on("request", (request) => {
      if (request.resourceType() === "script") scripts.add(new URL(request.url()).pathname);
    });
    await page.goto(`${server.origin}/`);
    await page.waitForFunction(() => window.__dashboardDrawnAt !== undefined);
    times.push(await page.evaluate(() => window.__dashboardDrawnAt));
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}

let compressed = 0;
for (const path of scripts) {
  const bytes = await readFile(join(values.dist, path));
  compressed += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
}
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`figure page.js_brotli_kb ${(compressed / 1000).toFixed(1)} KB`);
console.log(`figure page.first_render_ms ${median.toFixed(1)} ms`);
