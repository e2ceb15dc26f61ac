// Every screen and dialog of the panel in each of the eight languages, at the panel's size,
// in the light and the dark theme: no two controls overlap, nothing sticks out of its card or
// the panel, nothing scrolls sideways (see layout.mjs). A view with faults is saved as a
// screenshot named after it.

import { readFileSync } from "node:fs";
import { join } from "node:path";
import { layoutFaults } from "./layout.mjs";
import { panelPage, settle } from "./lib.mjs";

const LANGUAGES = ["en", "es", "fr", "de", "it", "pt", "tr", "ja"];

function table(code) {
  return JSON.parse(readFileSync(new URL(`../messages/${code}.json`, import.meta.url), "utf8"));
}

/**
 * The views, each reached by one load of `path` and shown once `ready` matches; `then` walks
 * on from there (dialogs, lists, later states) and calls `look` for each view it reaches.
 */
const VIEWS = [
  {
    name: "pairing",
    path: "/?state=pairing",
    ready: "[data-captcha=ready]",
    async then({ page, t, look }) {
      await page.locator("[data-screen=pairing] input").fill("BADC2DE2");
      await page.getByRole("button", { name: t("pairSubmit"), exact: true }).click();
      await page.locator("[data-screen=pairing] form [data-tone=danger]").waitFor();
      await look("pairing with a refused code");
    },
  },
  {
    name: "pairing with the holder banner",
    path: "/?state=holder",
    ready: "[data-captcha=ready]",
    async then({ page, t, dialog }) {
      await dialog("remove from the holder's account", page.getByRole("button", { name: t("holderRemove"), exact: true }));
    },
  },
  { name: "pairing after removal", path: "/?state=removed", ready: "[data-captcha=ready]" },
  { name: "captcha failed", path: "/?state=pairing&captcha=fail", ready: "[data-captcha=failed]" },
  { name: "captcha interactive", path: "/?state=pairing&captcha=interactive", ready: "[data-captcha=interactive]" },
  {
    name: "acceptance",
    path: "/?state=acceptance",
    ready: "[data-screen=acceptance]",
    async then({ page, t, dialog }) {
      await dialog("decline", page.getByRole("button", { name: t("decline"), exact: true }));
    },
  },
  { name: "consent", path: "/?state=consent", ready: "[data-screen=consent]" },
  { name: "dashboard with the update banner", path: "/?update=soft", ready: "[data-posture=tracking]" },
  { name: "dashboard, loud and slumping", path: "/?state=loud&posture=slump", ready: "[data-posture=tracking]" },
  { name: "dashboard, posture off", path: "/?posture=off", ready: "[data-posture=off]" },
  {
    name: "dashboard offline, posture not allowed",
    path: "/?state=offline&posture=permission",
    ready: "[data-posture=permission]",
    async then({ page, t, look }) {
      await page.getByRole("button", { name: t("allow"), exact: true }).click();
      await page.locator("[data-posture=needsCalibration]").waitFor();
      await look("posture needs calibration");
      await page.getByRole("button", { name: t("calibrate"), exact: true }).click();
      await page.locator("[data-posture=capturing]").waitFor();
      await look("posture calibrating");
    },
  },
  { name: "dashboard on Windows", path: "/?platform=windows", ready: "[data-screen=dashboard]" },
  { name: "forced update", path: "/?update=force", ready: "[data-screen=force-update]" },
  {
    name: "settings, not paired",
    path: "/settings?state=pairing",
    ready: "[data-screen=settings]",
    async then({ page, t, look }) {
      await page.getByRole("combobox", { name: t("setLanguage") }).click();
      await page.getByRole("listbox").waitFor();
      await look("language list");
      await page.keyboard.press("Escape");
      await page.getByRole("listbox").waitFor({ state: "detached" });
    },
  },
  {
    name: "settings, adult with an update",
    path: "/settings?state=acceptance&update=soft",
    ready: "[data-screen=settings]",
    async then({ page, t, dialog }) {
      await dialog("withdraw", page.getByRole("button", { name: t("withdraw"), exact: true }));
      await dialog("unpair an adult's computer", page.getByRole("button", { name: t("unpair"), exact: true }));
    },
  },
  {
    name: "settings, child",
    path: "/settings",
    ready: "[data-screen=settings]",
    async then({ page, t, dialog }) {
      await dialog("unpair a child's computer", page.getByRole("button", { name: t("unpair"), exact: true }));
    },
  },
  { name: "settings, own computer", path: "/settings?state=own", ready: "[data-screen=settings]" },
];

export function layoutCases({ origin, browser, shots }) {
  const english = table("en");
  return LANGUAGES.map((language) => [
    `layout of every screen and dialog (${language})`,
    async () => {
      const messages = table(language);
      const t = (key) => messages[key] ?? english[key];
      const { page, context, errors } = await panelPage(browser, { language, appearance: "light" });
      const faults = [];

      const look = async (name) => {
        for (const theme of ["light", "dark"]) {
          await page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
          await settle(page);
          const found = await layoutFaults(page);
          if (found.length === 0) continue;
          faults.push(...found.map((fault) => `${name} (${theme}): ${fault}`));
          const file = `layout-${language}-${name.replace(/[^a-z0-9]+/gi, "-")}-${theme}.png`;
          await page.screenshot({ path: join(shots, file) });
        }
        await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
      };
      const dialog = async (name, opener) => {
        await opener.click();
        await page.getByRole("dialog").waitFor();
        await look(`${name} dialog`);
        await page.keyboard.press("Escape");
        await page.getByRole("dialog").waitFor({ state: "detached" });
      };

      try {
        for (const view of VIEWS) {
          await page.goto(`${origin}${view.path}`);
          await page.locator(view.ready).first().waitFor();
          await look(view.name);
          if (view.then) await view.then({ page, t, look, dialog });
        }
      } finally {
        await context.close();
      }
      if (errors.length > 0) faults.push(...errors.map((error) => `page error: ${error}`));
      if (faults.length > 0) throw new Error(`${faults.length} layout faults:\n${faults.join("\n")}`);
    },
  ]);
}
