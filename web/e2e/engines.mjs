// The panel page in either engine, behind one small interface, so that a suite of cases runs
// the same in Debian's chromium (fast) and in WebKitGTK (what the panel really shows):
//
//   const engine = await launchEngine("webkit", origin);
//   const panel = await engine.open({ language: "de", appearance: "light" });
//   await panel.goto("/?state=pairing");
//   await panel.waitFor("[data-captcha=ready]");
//   await panel.click({ role: "button", name: "Verbinden" });
//   const value = await panel.evaluate((arg) => document.title, null);
//   await panel.screenshot("/tmp/pairing.png");
//   await panel.close();  await engine.close();
//
// Pages are found, typed into and clicked from inside the page, the same way in both engines:
// a target is a CSS selector or {role, name}, named as assistive technology would name it
// (blanks collapsed; the invisible word-break marks of the Japanese texts left out). Keys are
// pressed as the keyboard presses them (Playwright's keyboard; XTest on the runner's display),
// so that what a key does by default, such as moving the focus, happens too.

import { join } from "node:path";
import { launchChromium, panelPage, WAIT_MS } from "./lib.mjs";
import { launchWebKit } from "./webkit.mjs";

export const ENGINES = ["chromium", "webkit"];

/** Starts `name`; resolves with {name, open(settings), close()} (chromium adds its Playwright `browser`). */
export async function launchEngine(name, origin) {
  if (name === "chromium") return chromiumEngine(origin);
  if (name === "webkit") return webkitEngine(origin);
  throw new Error(`no engine ${name}`);
}

async function chromiumEngine(origin) {
  const browser = await launchChromium();
  return {
    name: "chromium",
    browser,
    async open(settings) {
      const { page, context, errors } = await panelPage(browser, settings);
      return withActions({
        goto: async (path) => void (await page.goto(`${origin}${path}`)),
        evaluate: (fn, arg) => page.evaluate(fn, arg),
        press: (key) => page.keyboard.press(key),
        screenshot: async (path) => void (await page.screenshot({ path })),
        errors: async () => [...errors],
        close: () => context.close(),
      });
    },
    close: () => browser.close(),
  };
}

async function webkitEngine(origin) {
  const runner = await launchWebKit();
  let busy = false;
  return {
    name: "webkit",
    async open(settings) {
      // One view serves one panel at a time.
      if (busy) throw new Error("the WebKitGTK runner shows one panel at a time");
      busy = true;
      await runner.ask("reset", { settings });
      const errors = [];
      const collect = async () => {
        const found = await runner.ask("script", { body: "return window.__runnerErrors ?? []", arg: null }).catch(() => []);
        errors.push(...found);
      };
      let loaded = false;
      const evaluate = (fn, arg) => runner.ask("script", { body: `return (${fn})(arg);`, arg: arg ?? null });
      return withActions({
        goto: async (path) => {
          if (loaded) await collect();
          await runner.ask("open", { url: `${origin}${path}` });
          loaded = true;
        },
        evaluate,
        // Resolves once the page has handled the key (or taken the focus it moved into the page).
        press: async (key) => {
          const before = await evaluate(() => window.__runnerKeys, null);
          await runner.ask("key", { key: key.replace("Shift+", "shift+") });
          await evaluate(keyHandled, { before, bound: WAIT_MS });
        },
        screenshot: (path) => runner.ask("snapshot", { path }),
        errors: async () => {
          await collect();
          return [...new Set(errors)];
        },
        close: async () => {
          busy = false;
        },
      });
    },
    close: () => runner.close(),
  };
}

// Runs in the page: resolves once the runner's count of handled keys has moved past `before`.
async function keyHandled({ before, bound }) {
  const started = performance.now();
  while (window.__runnerKeys <= before) {
    if (performance.now() - started > bound) throw new Error(`a key was not handled within ${bound} ms`);
    await new Promise((next) => setTimeout(next, 10));
  }
}

/** Adds the page-side actions (wait, click, fill) to an engine's panel. */
function withActions(panel) {
  const act = (request) => panel.evaluate(actInPage, { ...request, bound: WAIT_MS });
  return {
    ...panel,
    /** Resolves once `target` is visible ("visible"), present ("attached") or gone ("detached"). */
    waitFor: (target, state = "visible") => act({ op: "wait", target, state }),
    click: (target) => act({ op: "click", target }),
    fill: (target, text) => act({ op: "fill", target, text }),
    /** Saves a screenshot named `name` in `folder`. */
    shoot: (folder, name) => panel.screenshot(join(folder, `${name}.png`)),
  };
}

// Runs in the page: must not use anything from this module's scope. Waits up to the bound for
// the target (visible, unless it waits for another state).
async function actInPage({ op, target, state = "visible", text, bound }) {
  const ROLES = {
    button: 'button, [role="button"]',
    combobox: '[role="combobox"]',
    dialog: '[role="dialog"], [role="alertdialog"]',
    listbox: '[role="listbox"]',
    option: '[role="option"]',
    radio: '[role="radio"]',
    switch: '[role="switch"]',
  };
  const clean = (value) => (value ?? "").replace(/\u200b/g, "").replace(/\s+/g, " ").trim();
  const nameOf = (element) => {
    const label = element.getAttribute("aria-label");
    if (label) return clean(label);
    const by = element.getAttribute("aria-labelledby");
    if (by) return clean(by.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" "));
    return clean(element.textContent);
  };
  const visible = (element) => {
    if (element.closest('[aria-hidden="true"]')) return false;
    const rect = element.getBoundingClientRect();
    const style = getComputedStyle(element);
    return rect.width > 0 && rect.height > 0 && style.visibility !== "hidden";
  };
  const describe = (t) => (typeof t === "string" ? t : `${t.role} "${t.name ?? ""}"`);
  const find = (t) => {
    const all = typeof t === "string" ? [...document.querySelectorAll(t)] : [...document.querySelectorAll(ROLES[t.role] ?? `[role="${t.role}"]`)];
    const named = typeof t === "string" || t.name === undefined ? all : all.filter((element) => nameOf(element) === clean(t.name));
    return { present: named, shown: named.filter(visible) };
  };
  const holds = () => {
    const { present, shown } = find(target);
    if (state === "detached") return present.length === 0;
    if (state === "attached") return present.length > 0;
    return shown.length > 0;
  };
  const started = performance.now();
  while (!holds()) {
    if (performance.now() - started > bound) throw new Error(`${describe(target)} not ${state} within ${bound} ms`);
    await new Promise((next) => setTimeout(next, 20));
  }
  if (op === "wait") return true;
  const element = find(target).shown[0];
  element.scrollIntoView({ block: "nearest" });
  if (op === "click") {
    element.click();
    return true;
  }
  if (op === "fill") {
    // React reads a field through its input event; the value goes in through the element's own
    // setter, as typing would.
    element.focus();
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(element, text);
    element.dispatchEvent(new Event("input", { bubbles: true }));
    return true;
  }
  throw new Error(`no operation ${op}`);
}
