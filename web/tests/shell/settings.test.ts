import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeModule, fake } from "../support/fakeBridge";

vi.mock("../../src/shell/bridge", () => bridgeModule());

import {
  acceptsSetting,
  getSettings,
  LocalSettingsBackend,
  loadSettings,
  setSetting,
  setSettingsBackend,
  subscribeSettings,
  type SettingKey,
} from "../../src/shell/settings";

function memoryBackend(entries: Array<[string, unknown]>) {
  const written: Array<[string, unknown]> = [];
  return {
    written,
    fail: false,
    async entries() {
      return entries;
    },
    async set(key: string, value: unknown) {
      if (this.fail) throw new Error("disk full");
      written.push([key, value]);
    },
  };
}

describe("acceptsSetting", () => {
  it.each<[SettingKey, unknown, boolean]>([
    ["sendDiagnostics", false, true],
    ["sendDiagnostics", "false", false],
    ["sendDiagnostics", undefined, false],
    ["appearance", "dark", true],
    ["appearance", "neon", true],
    ["appearance", null, false],
    ["language", null, true],
    ["language", "ja", true],
    ["language", 3, false],
    ["postureNudges", 0, false],
    ["updateDismissed", 12, true],
    ["updateDismissed", "12", false],
  ])("%s with %j → %s", (key, value, accepted) => {
    expect(acceptsSetting(key, value)).toBe(accepted);
  });
});

describe("loadSettings", () => {
  beforeEach(() => fake.reset());

  it("takes stored values of the right type and keeps defaults for the rest", async () => {
    setSettingsBackend(
      memoryBackend([
        ["appearance", "dark"],
        ["updateDismissed", "12"],
        ["language", 7],
        ["postureNudges", false],
        ["unknown", true],
      ]),
    );
    expect(await loadSettings()).toEqual({
      sendDiagnostics: true,
      appearance: "dark",
      language: null,
      postureNudges: false,
      updateDismissed: 0,
    });
  });

  it("falls back to the defaults when the store cannot be read", async () => {
    setSettingsBackend({
      entries: () => Promise.reject(new Error("no file")),
      set: async () => {},
    });
    expect((await loadSettings()).appearance).toBe("system");
  });
});

describe("setSetting", () => {
  it("runs listeners before writing and keeps the value in memory when writing fails", async () => {
    const backend = memoryBackend([]);
    setSettingsBackend(backend);
    await loadSettings();
    const seen: Array<[string, number]> = [];
    const stop = subscribeSettings(() => seen.push([getSettings().appearance, backend.written.length]));
    await setSetting("appearance", "dark");
    expect(seen).toEqual([["dark", 0]]);
    expect(backend.written).toEqual([["appearance", "dark"]]);

    backend.fail = true;
    await expect(setSetting("appearance", "light")).rejects.toThrow("disk full");
    expect(getSettings().appearance).toBe("light");
    stop();
  });
});

describe("LocalSettingsBackend", () => {
  beforeEach(() => localStorage.clear());

  it("reads and writes prefixed JSON items and ignores other items", async () => {
    const local = new LocalSettingsBackend();
    await local.set("language", "de");
    localStorage.setItem("other.language", JSON.stringify("fr"));
    expect(localStorage.getItem("kestrova.language")).toBe('"de"');
    expect(await local.entries()).toEqual([["language", "de"]]);
  });

  it("keeps what was read before a broken item", async () => {
    localStorage.setItem("kestrova.appearance", '"dark"');
    localStorage.setItem("kestrova.language", "{broken");
    expect(await new LocalSettingsBackend().entries()).toEqual([["appearance", "dark"]]);
  });
});
