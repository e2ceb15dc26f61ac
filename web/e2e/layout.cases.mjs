// Every screen and dialog of the panel in each of the eight languages, at the panel's size,
// in the light and the dark theme, in one engine (chromium, or WebKitGTK as the panel shows
// the page): no two controls overlap, nothing sticks out of its card or the panel, nothing
// scrolls sideways, no word is broken or left alone, tiles line up, and every screen opens at
// its top, also when the one before was scrolled (see layout.mjs). On every screen as it
// opens, Tab goes round all its controls: each Tab focuses one, scrolled into view clear of
// the "more below" fade. The watcher sentence of the acceptance screen agrees in number with
// the watchers where the language's verb shows it. Each view is saved as a screenshot named
// after the engine, the language, the view and the theme.
//
// Every check looks at a settled page (lib.mjs's `settle`); a check that finds a fault settles
// the page once more and looks again, so that a fault is one the page keeps, and both looks
// are reported when they differ.

import { readFileSync } from "node:fs";
import { focusFaults, layoutFaults } from "./layout.mjs";
import { settle } from "./lib.mjs";

const LANGUAGES = ["en", "es", "fr", "de", "it", "pt", "tr", "ja"];

/** How many Tabs a screen may take to come back round to its first control. */
const MAX_TABS = 60;

// How the watcher sentence ends with one watcher and with more, in the languages whose verb
// agrees with the number of its subject (the others say it the same way for any number).
const WATCHER_VERBS = {
  de: { one: " sieht:", other: " sehen:" },
  it: { one: " vedrà:", other: " vedranno:" },
  pt: { one: " vai ver:", other: " vão ver:" },
  tr: { one: " görecek:", other: " görecekler:" },
};

/** Where the acceptance screen's watcher sentence fails to agree with `count` watchers: "" when it agrees. */
const watcherAgreement = (panel, language, count) =>
  panel.evaluate(
    ({ verbs, count }) => {
      const sentence = document.querySelector("[data-screen=acceptance] h1 + p")?.textContent ?? "";
      if (!verbs) return "";
      const wanted = count === 1 ? verbs.one : verbs.other;
      return sentence.endsWith(wanted)
        ? ""
        : `the watcher sentence "${sentence}" does not agree with ${count} watcher(s): it should end "${wanted.trim()}"`;
    },
    { verbs: WATCHER_VERBS[language] ?? null, count },
  );

function table(code) {
  return JSON.parse(readFileSync(new URL(`../messages/${code}.json`, import.meta.url), "utf8"));
}

/** Scrolls the page's scrolling area to its end. */
const scrollToEnd = (panel) =>
  panel.evaluate(() => {
    const viewport = document.querySelector("main [data-radix-scroll-area-viewport]");
    viewport.scrollTop = viewport.scrollHeight;
  });

/** Where `selector` stands against the page's scrolling area: "" when wholly inside it. */
const outOfView = (panel, selector) =>
  panel.evaluate((selector) => {
    const element = document.querySelector(selector);
    const area = document.querySelector("main")?.getBoundingClientRect();
    if (!element || !area) return `${selector} or the scrolling area is missing`;
    const rect = element.getBoundingClientRect();
    return rect.top >= area.top - 0.5 && rect.bottom <= area.bottom + 0.5
      ? ""
      : `${selector} at ${Math.round(rect.top)}..${Math.round(rect.bottom)} is not wholly in the scrolling area at ${Math.round(area.top)}..${Math.round(area.bottom)}`;
  }, selector);

/**
 * The views, each reached by one load of `path` and shown once `ready` matches (a screen just
 * opened); `then` walks on from there (dialogs, lists, later states and other screens) and
 * calls `look` for each view it reaches.
 */
const VIEWS = [
  {
    name: "pairing",
    path: "/?state=pairing",
    ready: "[data-captcha=ready]",
    async then({ panel, t, look, fault }) {
      await panel.fill("[data-screen=pairing] input", "BADC2DE2");
      await panel.click({ role: "button", name: t("pairSubmit") });
      await panel.waitFor("[data-screen=pairing] form [data-tone=danger]");
      await look("pairing with a refused code");
      fault(await outOfView(panel, "[data-screen=pairing] form [data-tone=danger]"));
    },
  },
  {
    name: "pairing with the holder banner",
    path: "/?state=holder",
    ready: "[data-captcha=ready]",
    async then({ t, dialog }) {
      await dialog("remove from the holder's account", { role: "button", name: t("holderRemove") });
    },
  },
  { name: "pairing after removal", path: "/?state=removed", ready: "[data-captcha=ready]" },
  { name: "captcha failed", path: "/?state=pairing&captcha=fail", ready: "[data-captcha=failed]" },
  { name: "captcha interactive", path: "/?state=pairing&captcha=interactive", ready: "[data-captcha=interactive]" },
  {
    name: "pairing scrolled to its end",
    path: "/?state=holder",
    ready: "[data-captcha=ready]",
    async then({ panel, t, look }) {
      await panel.fill("[data-screen=pairing] input", "7K3MQ9TB");
      await scrollToEnd(panel);
      await panel.click({ role: "button", name: t("pairSubmit") });
      await panel.waitFor("[data-screen=consent]");
      await look("consent after pairing", { opening: true });
    },
  },
  {
    name: "acceptance",
    path: "/?state=acceptance",
    ready: "[data-screen=acceptance]",
    async then({ panel, language, t, dialog, fault }) {
      fault(await watcherAgreement(panel, language, 2));
      await dialog("decline", { role: "button", name: t("decline") });
    },
  },
  {
    name: "acceptance, one watcher",
    path: "/?state=acceptance&watchers=1",
    ready: "[data-screen=acceptance]",
    async then({ panel, language, fault }) {
      fault(await watcherAgreement(panel, language, 1));
    },
  },
  { name: "consent", path: "/?state=consent", ready: "[data-screen=consent]" },
  {
    name: "dashboard with the update banner",
    path: "/?update=soft",
    ready: "[data-posture=tracking]",
    async then({ panel, t, look, fault }) {
      await scrollToEnd(panel);
      await panel.click({ role: "button", name: t("settingsTitle") });
      await panel.waitFor("[data-screen=settings]");
      await look("settings from the dashboard's end", { opening: true });
      await scrollToEnd(panel);
      await panel.click({ role: "button", name: t("close") });
      await panel.waitFor("[data-screen=dashboard] [data-tone=info]");
      await look("dashboard from the settings' end", { opening: true });
      fault(await outOfView(panel, "[data-screen=dashboard] [data-tone=info]"));
    },
  },
  { name: "dashboard, loud and slumping", path: "/?state=loud&posture=slump", ready: "[data-posture=tracking]" },
  { name: "dashboard, posture off", path: "/?posture=off", ready: "[data-posture=off]" },
  {
    name: "dashboard offline, posture not allowed",
    path: "/?state=offline&posture=permission",
    ready: "[data-posture=permission]",
    async then({ panel, t, look }) {
      await panel.click({ role: "button", name: t("allow") });
      await panel.waitFor("[data-posture=needsCalibration]");
      await look("posture needs calibration");
      await panel.click({ role: "button", name: t("calibrate") });
      await panel.waitFor("[data-posture=capturing]");
      await look("posture calibrating");
    },
  },
  { name: "dashboard on Windows", path: "/?platform=windows", ready: "[data-screen=dashboard]" },
  { name: "forced update", path: "/?update=force", ready: "[data-screen=force-update]" },
  {
    name: "settings, not paired",
    path: "/settings?state=pairing",
    ready: "[data-screen=settings]",
    async then({ panel, t, look }) {
      await panel.click({ role: "combobox", name: t("setLanguage") });
      await panel.waitFor({ role: "listbox" });
      await look("language list");
      await panel.press("Escape");
      await panel.waitFor({ role: "listbox" }, "detached");
    },
  },
  {
    name: "settings, adult with an update",
    path: "/settings?state=acceptance&update=soft",
    ready: "[data-screen=settings]",
    async then({ t, dialog }) {
      await dialog("withdraw", { role: "button", name: t("withdraw") });
      await dialog("unpair an adult's computer", { role: "button", name: t("unpair") });
    },
  },
  {
    name: "settings, child",
    path: "/settings",
    ready: "[data-screen=settings]",
    async then({ t, dialog }) {
      await dialog("unpair a child's computer", { role: "button", name: t("unpair") });
    },
  },
  { name: "settings, own computer", path: "/settings?state=own", ready: "[data-screen=settings]" },
];

export function layoutCases({ engine, shots }) {
  const english = table("en");
  return LANGUAGES.map((language) => [
    `layout of every screen and dialog in ${engine.name} (${language})`,
    async () => {
      const messages = table(language);
      const t = (key) => messages[key] ?? english[key];
      const panel = await engine.open({ language, appearance: "light" });
      const faults = [];
      const fault = (text) => {
        if (text) faults.push(text);
      };

      // A settled page's faults; faults found are looked for once more on a page settled
      // again, and a fault the page keeps is reported (with the first look when it differs).
      const settledFaults = async (measure) => {
        await settle(panel);
        const first = await measure();
        if (first.length === 0) return [];
        await settle(panel);
        const second = await measure();
        const same = JSON.stringify(first) === JSON.stringify(second);
        if (second.length === 0) console.log(`     note: gone once the page settled again: ${first.join("; ")}`);
        return same || second.length === 0 ? second : [...second, `  (the look before it settled again found: ${first.join("; ")})`];
      };

      const look = async (name, { opening = false } = {}) => {
        for (const theme of ["light", "dark"]) {
          await panel.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
          const found = await settledFaults(() => layoutFaults(panel, { opening: opening && theme === "light" }));
          faults.push(...found.map((text) => `${name} (${theme}): ${text}`));
          await panel.shoot(shots, `layout-${engine.name}-${language}-${name.replace(/[^a-z0-9]+/gi, "-")}-${theme}`);
        }
        await panel.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
      };
      const dialog = async (name, opener) => {
        await panel.click(opener);
        await panel.waitFor({ role: "dialog" });
        await look(`${name} dialog`);
        await panel.press("Escape");
        await panel.waitFor({ role: "dialog" }, "detached");
      };
      // Tab round the screen from where its focus starts, back to the first control it
      // reached; then the screen is put back as it opened (at its top, nothing focused).
      const tabRound = async (name) => {
        let from = null;
        let first = null;
        let round = false;
        for (let step = 0; step < MAX_TABS && !round; step += 1) {
          await panel.press("Tab");
          let now = null;
          const found = await settledFaults(async () => {
            now = await focusFaults(panel, from);
            return now.faults;
          });
          faults.push(...found.map((text) => `${name} (keyboard): ${text}`));
          round = now.id !== null && now.id === first;
          first ??= now.id;
          from = now.focused;
        }
        if (!round) faults.push(`${name} (keyboard): Tab does not come back round to the first control within ${MAX_TABS} presses`);
        await panel.evaluate(() => {
          document.activeElement?.blur();
          const viewport = document.querySelector("main [data-radix-scroll-area-viewport]");
          if (viewport) viewport.scrollTop = 0;
        });
      };

      try {
        for (const view of VIEWS) {
          await panel.goto(view.path);
          await panel.waitFor(view.ready);
          await look(view.name, { opening: true });
          await tabRound(view.name);
          if (view.then) await view.then({ panel, language, t, look, dialog, fault });
        }
        faults.push(...(await panel.errors()).map((error) => `page error: ${error}`));
      } finally {
        await panel.close();
      }
      if (faults.length > 0) throw new Error(`${faults.length} layout faults:\n${faults.join("\n")}`);
    },
  ]);
}
