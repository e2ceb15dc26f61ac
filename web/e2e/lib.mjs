// Shared pieces of the end-to-end runs: a static server for the built page (every path
// that is no file gets the entry document, as the shell's asset server does), Debian's
// chromium driven through playwright-core, and a small case runner.

import { createServer } from "node:http";
import { mkdirSync } from "node:fs";
import { readFile, stat } from "node:fs/promises";
import { extname, join, normalize, resolve } from "node:path";
import { chromium } from "playwright-core";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".json": "application/json",
};

/** Serves `dist` on a free loopback port; resolves with its origin and a close function. */
export async function serve(dist) {
  const root = resolve(dist);
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://x").pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root)) file = join(root, "index.html");
    try {
      if (!(await stat(file)).isFile()) throw new Error("not a file");
    } catch {
      file = join(root, "index.html");
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((done) => server.close(done)) };
}

/** Debian's chromium, headless, without sandbox, GPU or any background traffic. */
export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.KESTROVA_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/** The panel's size. */
export const PANEL = { width: 400, height: 640 };

/**
 * The bound on every wait for the page (an element, a navigation, an event). Waits end as
 * soon as what they wait for happens; the bound only has to hold on a busy machine.
 */
export const WAIT_MS = 60_000;

/**
 * A fresh 400 × 640 page whose local storage holds the given page settings before the
 * page's own scripts run.
 */
export async function panelPage(browser, settings = {}) {
  const context = await browser.newContext({ viewport: PANEL, deviceScaleFactor: 1, locale: "en-US", reducedMotion: "reduce" });
  await context.addInitScript((entries) => {
    if (sessionStorage.getItem("kestrova-test-seeded")) return;
    sessionStorage.setItem("kestrova-test-seeded", "1");
    for (const [key, value] of entries) localStorage.setItem(`kestrova.${key}`, JSON.stringify(value));
  }, Object.entries(settings));
  // The runs never leave the machine: anything not served by the local server is refused,
  // so links opened by the page only show up as requests.
  const outside = [];
  await context.route(/^(?!http:\/\/127\.0\.0\.1[:/])/, (route) => {
    outside.push(route.request().url());
    return route.abort();
  });
  context.setDefaultTimeout(WAIT_MS);
  context.setDefaultNavigationTimeout(WAIT_MS);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  return { page, context, errors, outside };
}

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

/**
 * Resolves once the page has settled: its fonts are in, every animation that ends has ended,
 * and what the checks read (each scrolling area's extent and position, the "more below" hint,
 * the focus, the document's size and number of elements) has stayed the same over two frames
 * drawn one after the other, so that no pending frame or observer callback (a size observer
 * setting the hint, a screen scrolling to its top) changes it after the check has looked.
 * Fails when that takes longer than the wait bound.
 */
export async function settle(page) {
  await page.evaluate(async (bound) => {
    const started = performance.now();
    const late = () => performance.now() - started > bound;
    const frame = () => new Promise((drawn) => requestAnimationFrame(() => drawn()));
    const ending = () =>
      document.getAnimations().filter((animation) => {
        const end = animation.effect?.getComputedTiming().endTime;
        return animation.playState === "running" && typeof end === "number" && Number.isFinite(end);
      });
    const state = () => {
      const parts = [document.fonts.status, document.querySelectorAll("*").length, document.activeElement?.outerHTML.length];
      const root = document.scrollingElement ?? document.documentElement;
      parts.push(root.scrollWidth, root.scrollHeight);
      for (const element of document.querySelectorAll("body *")) {
        const style = getComputedStyle(element);
        const scrolls = element.hasAttribute("data-radix-scroll-area-viewport") || /auto|scroll/.test(style.overflowY + style.overflowX);
        if (scrolls) parts.push(element.scrollTop, element.scrollHeight, element.clientHeight, element.scrollWidth);
        if (element.hasAttribute("data-more-below")) parts.push(style.opacity, element.className);
      }
      return JSON.stringify(parts);
    };
    await Promise.race([document.fonts.ready, new Promise((later) => setTimeout(later, bound))]);
    let last = null;
    let still = 0;
    while (still < 2) {
      if (late()) throw new Error(`the page did not settle within ${bound} ms`);
      const running = ending();
      if (running.length > 0) {
        await Promise.race([Promise.all(running.map((animation) => animation.finished.catch(() => undefined))), new Promise((later) => setTimeout(later, bound))]);
        last = null;
        still = 0;
        continue;
      }
      await frame();
      const now = state();
      still = now === last ? still + 1 : 0;
      last = now;
    }
  }, WAIT_MS);
}

export async function expectText(locator, text) {
  await locator.getByText(text, { exact: false }).first().waitFor({ state: "visible" });
}

/** How many lines of a failure's message are printed. */
const MESSAGE_LINES = 80;

/** Runs named cases one after another and prints one line each and a closing count. */
export async function runCases(cases, filter) {
  let passed = 0;
  let failed = 0;
  for (const [name, run] of cases) {
    if (filter && !name.includes(filter)) continue;
    try {
      await run();
      passed += 1;
      console.log(`ok   ${name}`);
    } catch (error) {
      failed += 1;
      const message = String(error?.message ?? error).split("\n");
      const where = String(error?.stack ?? "").split("\n").find((line) => line.trim().startsWith("at ")) ?? "";
      console.log(`FAIL ${name}\n     ${[...message.slice(0, MESSAGE_LINES), where.trim()].join("\n     ")}`);
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  if (passed + failed === 0) console.log(`no case matches ${JSON.stringify(filter)}`);
  return failed === 0 && passed > 0;
}

export function ensureDir(path) {
  mkdirSync(path, { recursive: true });
  return path;
}
