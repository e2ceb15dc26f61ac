// The layout, header, phases, update views, languages and themes, seen in chromium
// through the preview addresses. Every screen is saved as a screenshot.

import { join } from "node:path";
import { assert, expectText, panelPage } from "./lib.mjs";

const LANGUAGES = {
  en: { lang: "en-US", connected: "Connected", offline: "Offline", settings: "Settings", updateTitle: "A new version is needed", soft: "A new version of Kestrova is ready", later: "Later", pair: "Enter the code", consent: "Your parent can see your listening level", accept: "Your approval is needed before sharing" },
  de: { lang: "de-DE", connected: "Verbunden", offline: "Offline", settings: "Einstellungen", updateTitle: "Eine neue Version ist nötig", soft: "Eine neue Version von Kestrova ist bereit", later: "Später", pair: "Code eingeben", consent: "Deine Eltern sehen deinen Hörpegel", accept: "Deine Zustimmung ist nötig, bevor geteilt wird" },
  ja: { lang: "ja-JP", connected: "接続済み", offline: "オフライン", settings: "設定", updateTitle: "新しいバージョンが必要です", soft: "Kestrova の新しいバージョンの準備ができました", later: "後で", pair: "コードを入力", consent: "保護者があなたのリスニングレベルを見られます", accept: "共有する前にあなたの承認が必要です" },
};

export function panelCases({ origin, browser, shots }) {
  const cases = [];
  const open = async (query, language, theme) => {
    const opened = await panelPage(browser, { language, appearance: theme });
    await opened.page.goto(`${origin}/${query}`);
    return opened;
  };
  const shoot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });

  for (const [language, text] of Object.entries(LANGUAGES)) {
    for (const theme of ["light", "dark"]) {
      const tag = `${language}-${theme}`;

      cases.push([`main screen, header and indicator (${tag})`, async () => {
        const { page, context, errors } = await open("", language, theme);
        await expectText(page, text.connected);
        assert((await page.getAttribute("html", "lang")) === text.lang, "document language");
        assert((await page.getAttribute("html", "data-theme")) === theme, "theme");
        assert((await page.locator("[data-screen=dashboard]").count()) === 1, "dashboard shown");
        const box = await page.locator("header").boundingBox();
        assert(box && box.width === 400, "header spans the panel");
        await shoot(page, `main-${tag}`);
        assert(errors.length === 0, errors.join("; "));
        await context.close();
      }]);

      cases.push([`phase screens (${tag})`, async () => {
        for (const [state, title] of [["pairing", text.pair], ["acceptance", text.accept], ["consent", text.consent]]) {
          const { page, context } = await open(`?state=${state}`, language, theme);
          await expectText(page, title);
          assert((await page.locator("[data-connection]").count()) === 0, `no indicator in ${state}`);
          await shoot(page, `${state}-${tag}`);
          await context.close();
        }
      }]);

      cases.push([`offline indicator (${tag})`, async () => {
        const { page, context } = await open("?state=offline", language, theme);
        await page.locator("[data-connection=offline]").getByText(text.offline).waitFor();
        await shoot(page, `offline-${tag}`);
        await context.close();
      }]);

      cases.push([`forced update takes the whole panel (${tag})`, async () => {
        const { page, context } = await open("?update=force", language, theme);
        await expectText(page, text.updateTitle);
        assert((await page.locator("header").count()) === 0, "no header");
        assert((await page.locator("[data-screen=force-update][data-drag-region]").count()) === 1, "drag region");
        await shoot(page, `force-update-${tag}`);
        await context.close();
      }]);

      cases.push([`settings route from the header (${tag})`, async () => {
        const { page, context } = await open("?state=pairing", language, theme);
        await page.getByRole("button", { name: text.settings }).click();
        await page.locator("[data-screen=settings]").waitFor();
        assert(new URL(page.url()).pathname === "/settings", "route /settings");
        await shoot(page, `settings-${tag}`);
        await page.locator("header button").last().click();
        await expectText(page, text.pair);
        await context.close();
      }]);
    }

    cases.push([`soft update banner put off until a higher build (${language})`, async () => {
      const { page, context } = await open("?update=soft", language, "light");
      await expectText(page, text.soft);
      await shoot(page, `soft-update-${language}`);
      await page.getByRole("button", { name: text.later }).click();
      await page.getByText(text.soft).waitFor({ state: "detached" });
      assert((await page.evaluate(() => localStorage.getItem("kestrova.updateDismissed"))) === "9", "stored build");
      await page.reload();
      await page.locator("[data-screen=dashboard]").waitFor();
      assert((await page.getByText(text.soft).count()) === 0, "stays hidden after a reload");
      await context.close();
    }]);
  }

  cases.push(["system colour scheme followed while appearance is system", async () => {
    const { page, context } = await open("", null, "system");
    await page.emulateMedia({ colorScheme: "dark" });
    await page.locator("html[data-theme=dark]").waitFor();
    await page.emulateMedia({ colorScheme: "light" });
    await page.locator("html[data-theme=light]").waitFor();
    await context.close();
  }]);

  return cases;
}
