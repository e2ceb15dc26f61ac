// The screens a person sees, driven through the preview addresses: pairing with the
// simulated challenge, the banners, acceptance, consent, the dashboard's states and the
// settings' account actions. Every screen is saved as a screenshot.

import { join } from "node:path";
import { assert, expectText, panelPage, settle } from "./lib.mjs";

export function screenCases({ origin, browser, shots }) {
  const cases = [];
  const open = async (query, settings = {}) => {
    const opened = await panelPage(browser, { appearance: "light", ...settings });
    await opened.page.goto(`${origin}/${query}`);
    return opened;
  };
  const shoot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });
  const add = (name, run) => cases.push([name, run]);

  add("pairing: a pasted link, the challenge, connect, then consent", async () => {
    const { page, context, errors } = await open("?state=pairing");
    const field = page.getByLabel("8-character code");
    await field.fill("kestrova://pair?code=7k3m-q9tb&x=1");
    assert((await field.inputValue()) === "7K3M-Q9TB", "code taken out of the link");
    await page.locator("[data-captcha=ready]").waitFor();
    await shoot(page, "pairing-ready");
    await page.getByRole("button", { name: "Connect" }).click();
    await page.locator("[data-screen=consent]").waitFor();
    await shoot(page, "pairing-to-consent");
    assert(errors.length === 0, errors.join("; "));
    await context.close();
  });

  add("pairing: holder and removed banners", async () => {
    for (const [state, text] of [["holder", "Paul Weber · p***@example.com"], ["removed", "This computer was unpaired."]]) {
      const { page, context } = await open(`?state=${state}`);
      await expectText(page, text);
      await shoot(page, `pairing-${state}`);
      await context.close();
    }
  });

  add("captcha: a failed challenge, then try again", async () => {
    const { page, context } = await open("?state=pairing&captcha=fail");
    await page.locator("[data-captcha=failed]").waitFor();
    await expectText(page, "The security check didn't pass. Try again.");
    await page.getByLabel("8-character code").fill("7K3MQ9TB");
    assert(await page.getByRole("button", { name: "Connect" }).isDisabled(), "connect disabled");
    await shoot(page, "captcha-failed");
    await page.getByRole("button", { name: "Try again" }).click();
    await page.locator("[data-captcha=loading]").waitFor();
    await context.close();
  });

  add("captcha: an interactive challenge passed by a click", async () => {
    const { page, context } = await open("?state=pairing&captcha=interactive");
    await page.locator("[data-captcha=interactive]").waitFor();
    await page.getByRole("button", { name: "Verify you are human" }).scrollIntoViewIfNeeded();
    await shoot(page, "captcha-interactive");
    await page.getByRole("button", { name: "Verify you are human" }).click();
    await page.locator("[data-captcha=ready]").waitFor();
    await context.close();
  });

  for (const [language, names, title] of [
    ["en", "Jonas and Elena will see:", "Your approval is needed before sharing"],
    ["de", "Jonas und Elena sehen:", "Deine Zustimmung ist nötig, bevor geteilt wird"],
  ]) {
    add(`acceptance in ${language}: decline asks first, accept leads on`, async () => {
      const { page, context } = await open("?state=acceptance", { language });
      await expectText(page, title);
      await expectText(page, names);
      await shoot(page, `acceptance-${language}`);
      await page.locator("[data-screen=acceptance] button").first().click();
      const dialog = page.getByRole("dialog");
      await dialog.waitFor();
      await settle(page);
      const box = await dialog.boundingBox();
      assert(box && Math.round(box.width) === 368, `dialog is 368 px wide, not ${box?.width}`);
      await shoot(page, `acceptance-decline-${language}`);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await page.locator("[data-screen=acceptance] button").last().click();
      await page.locator("[data-screen=dashboard]").waitFor();
      await context.close();
    });
  }

  for (const [platform, points] of [["macos", 4], ["windows", 3]]) {
    add(`consent on ${platform}`, async () => {
      const query = platform === "windows" ? "?state=consent&platform=windows" : "?state=consent";
      const { page, context } = await open(query);
      await expectText(page, "Your parent can see your listening level");
      const count = await page.locator("[data-screen=consent] li").count();
      assert(count === points, `${points} points, not ${count}`);
      await shoot(page, `consent-${platform}`);
      await page.getByRole("button", { name: "Continue" }).click();
      await page.locator("[data-screen=dashboard]").waitFor();
      await context.close();
    });
  }

  add("dashboard: main, loud, offline and Windows", async () => {
    for (const [name, query, check] of [
      ["main", "", "[data-level=safe]"],
      ["loud", "?state=loud", "[data-level=loud]"],
      ["offline", "?state=offline", "[data-connection=offline]"],
      ["windows", "?platform=windows", "[data-screen=dashboard]"],
    ]) {
      const { page, context } = await open(query);
      await page.locator(check).waitFor();
      if (name === "windows") assert((await page.locator("[data-posture]").count()) === 0, "no posture card");
      await shoot(page, `dashboard-${name}`);
      await context.close();
    }
  });

  add("dashboard: the posture states and their buttons", async () => {
    for (const posture of ["tracking", "slump", "capturing", "off", "needsCalibration"]) {
      const { page, context } = await open(`?posture=${posture}`);
      await page.locator(`[data-posture]`).waitFor();
      await shoot(page, `posture-${posture}`);
      await context.close();
    }
    const { page, context } = await open("?posture=permission");
    await page.getByRole("button", { name: "Allow" }).click();
    await page.locator("[data-posture=needsCalibration]").waitFor();
    await page.getByRole("button", { name: "Calibrate" }).click();
    await page.locator("[data-posture=capturing]").waitFor();
    await shoot(page, "posture-calibrating");
    await context.close();
  });

  add("forced update opens the website with a trailing slash", async () => {
    const { page, context, outside } = await open("?update=force");
    const opened = context.waitForEvent("page");
    await page.getByRole("button", { name: "Update" }).click();
    await (await opened).waitForLoadState().catch(() => {});
    assert(outside.includes("https://kestrova.app/"), `opened ${outside.join(", ")}`);
    await context.close();
  });

  add("settings: own computer, then unpair back to pairing", async () => {
    const { page, context } = await open("?state=own");
    await page.getByRole("button", { name: "Settings" }).click();
    await expectText(page, "Your own computer");
    await shoot(page, "settings-own");
    await page.locator("main").evaluate((main) => main.querySelector("[data-radix-scroll-area-viewport]")?.scrollTo(0, 10_000));
    await page.getByRole("button", { name: "Unpair" }).click();
    await page.getByRole("dialog").waitFor();
    await shoot(page, "settings-unpair-confirm");
    await page.getByRole("dialog").getByRole("button", { name: "Unpair" }).click();
    await page.getByRole("button", { name: "Unpair" }).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Close" }).click();
    await page.locator("[data-screen=pairing]").waitFor();
    await context.close();
  });

  add("settings: choosing German and dark applies at once", async () => {
    const { page, context } = await open("");
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("radio", { name: "Dark" }).click();
    await page.locator("html[data-theme=dark]").waitFor();
    await page.getByRole("combobox", { name: "Language" }).click();
    await page.getByRole("option", { name: "Deutsch" }).click();
    await expectText(page, "Einstellungen");
    assert((await page.getAttribute("html", "lang")) === "de-DE", "document language");
    await shoot(page, "settings-german-dark");
    await context.close();
  });

  return cases;
}
