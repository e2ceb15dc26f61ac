// Measures the built page's scripts, loading it in headless chromium, in preview mode:
//   page.js_main_kb     the entry script the document names, raw, in KB (1,000 bytes)
//   page.js_start_kb    the scripts the page asks for before it draws the dashboard, raw
//   page.js_start_brotli_kb  the same, each compressed with brotli (quality 11)
//   page.js_brotli_kb   every script the page loads, those it asks for once the dashboard is
//                       drawn included (until the network has been quiet for a moment)
// (The time to the first text is measured in the panel's own engine: bench/first_render_probe.py.)
//   node e2e/measure.mjs --dist <built page> [--runs N]

import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { brotliCompressSync, constants } from "node:zlib";
import { launchChromium, PANEL, serve } from "./lib.mjs";

const { values } = parseArgs({ options: { dist: { type: "string" }, runs: { type: "string" } } });
const runs = Number(values.runs ?? 3);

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
try {
  for (let run = 0; run < runs; run += 1) {
    const context = await browser.newContext({ viewport: PANEL });
    await context.addInitScript(watchDashboard);
    const page = await context.newPage();
    await page.goto(`${server.origin}/`);
    await page.waitForFunction(() => window.__dashboardDrawnAt !== undefined);
    const drawnAt = await page.evaluate(() => window.__dashboardDrawnAt);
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

async function rawKb(paths) {
  let raw = 0;
  for (const path of paths) raw += (await readFile(join(values.dist, path))).length;
  return (raw / 1000).toFixed(1);
}

async function brotliKb(paths) {
  let compressed = 0;
  for (const path of paths) {
    const bytes = await readFile(join(values.dist, path));
    compressed += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  }
  return (compressed / 1000).toFixed(1);
}

const entry = /<script type="module"[^>]*\ssrc="([^"]+)"/.exec(await readFile(join(values.dist, "index.html"), "utf8"));
if (entry === null) throw new Error("the entry document names no module script");
console.log(`figure page.js_main_kb ${await rawKb([entry[1]])} KB`);
console.log(`figure page.js_start_kb ${await rawKb(startScripts)} KB`);
console.log(`figure page.js_start_brotli_kb ${await brotliKb(startScripts)} KB`);
console.log(`figure page.js_brotli_kb ${await brotliKb(allScripts)} KB`);
