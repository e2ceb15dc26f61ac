import { describe, expect, it } from "vitest";
import { setSetting, setSettingsBackend, loadSettings } from "../../src/shell/settings";
import { applyTheme, followSystemTheme, themeFor } from "../../src/shell/theme";
import { installMatchMedia } from "../support/matchMedia";

describe("themeFor", () => {
  it.each([
    ["dark", false, "dark"],
    ["light", true, "light"],
    ["system", true, "dark"],
    ["system", false, "light"],
    ["sepia", true, "light"],
  ] as const)("%s with a dark system %s → %s", (appearance, systemDark, theme) => {
    expect(themeFor(appearance, systemDark)).toBe(theme);
  });
});

describe("following the system", () => {
  it("switches at once while the appearance is system, and stops when removed", async () => {
    setSettingsBackend({ entries: async () => [], set: async () => {} });
    await loadSettings();
    const media = installMatchMedia(false);
    const stop = followSystemTheme();
    expect(document.documentElement.dataset.theme).toBe("light");
    media.setDark(true);
    expect(document.documentElement.dataset.theme).toBe("dark");

    await setSetting("appearance", "light");
    applyTheme();
    media.setDark(true);
    expect(document.documentElement.dataset.theme).toBe("light");

    stop();
    expect(media.listenerCount()).toBe(0);
  });
});
