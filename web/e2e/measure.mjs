// Measures the built page in headless chromium, in preview mode:
//   page.js_start_brotli_kb  the scripts the page asks for before it draws the dashboard,
//                       each compressed with brotli (quality 11), in KB (1,000 bytes)
//   page.js_brotli_kb   every script the page loads, those it asks for once the dashboard is
//                       drawn included (until the network has been quiet for a moment)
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

// The scripts the page has loaded, each with the time it was asked for (on the page's clock).
function loadedScripts() {
  return performance
    .getEntriesByType("resource")
    .filter((entry) => new URL(entry.name).pathname.endsWith(".js"))
    .map((entry) => ({ path: new URL(entry.name).pathname, askedAt: entry.startTime }));
}

const server = await serve(values.dist);
const browser = await launchChromium();
const startScripts = new Set();
const allScripts = new Set();
const times = [];
try {
  for (let run = 0; run < runs; run += 1) {
    const context = await browser.newContext({ viewport: PANEL });
    await context.addInitScript(watchDashboard);
    const page = await context.newPage();
    await page.goto(`${server.origin}/`);
    await page.waitForFunction(() => window.__dashboardDrawnAt !== undefined);
    const drawnAt = await page.evaluate(() => window.__dashboardDrawnAt);
    times.push(drawnAt);
    await page.waitForLoadState("networkidle");
    for (const { path, askedAt } of await page.evaluate(loadedScripts)) {
      allScripts.add(path);
      if (askedAt <= drawnAt) startScripts.add(path);
    }
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}

async function brotliKb(paths) {
  let compressed = 0;
  for (const path of paths) {
    const bytes = await readFile(join(values.dist, path));
    compressed += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  }
  return (compressed / 1000).toFixed(1);
}

times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`figure page.js_start_brotli_kb ${await brotliKb(startScripts)} KB`);
console.log(`figure page.js_brotli_kb ${await brotliKb(allScripts)} KB`);
console.log(`figure page.first_render_ms ${median.toFixed(1)} ms`);
