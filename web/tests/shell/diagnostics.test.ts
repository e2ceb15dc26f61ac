import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeModule, fake, flush } from "../support/fakeBridge";

vi.mock("../../src/shell/bridge", () => bridgeModule());

import { consoleMessage, installDiagnostics, isViewTransitionAbort } from "../../src/shell/diagnostics";
import { loadSettings, setSetting, setSettingsBackend } from "../../src/shell/settings";

describe("consoleMessage", () => {
  it("writes texts as they are, errors as name: message and anything else as [object]", () => {
    const error = new TypeError("bad value");
    expect(consoleMessage(["saving", error, 42, { a: 1 }])).toBe("saving TypeError: bad value [object] [object]");
  });
});

describe("isViewTransitionAbort", () => {
  const named = (name: string, message: string) => Object.assign(new Error(message), { name });
  it.each([
    [named("AbortError", "Transition was skipped: View Transition aborted"), true],
    [named("InvalidStateError", "view transition cancelled"), true],
    [named("AbortError", "fetch aborted"), false],
    [named("TypeError", "view transition"), false],
    ["view transition", false],
  ])("%s → %s", (value, expected) => {
    expect(isViewTransitionAbort(value)).toBe(expected);
  });
});

describe("installDiagnostics inside the shell", () => {
  beforeAll(async () => {
    fake.reset();
    setSettingsBackend({ entries: async () => [], set: async () => {} });
    await loadSettings();
    console.warn = () => {};
    installDiagnostics(window);
  });

  beforeEach(() => {
    fake.calls = [];
  });

  it("forwards console warnings after the original console ran", () => {
    console.warn("low battery", new RangeError("level"), 3);
    expect(fake.calls).toEqual([
      { name: "diagnostics_log", args: { level: "warn", message: "low battery RangeError: level [object]" } },
    ]);
  });

  it("sends the diagnostics switch only when its value changes", async () => {
    await setSetting("sendDiagnostics", false);
    await setSetting("sendDiagnostics", false);
    await setSetting("appearance", "dark");
    await setSetting("sendDiagnostics", true);
    expect(fake.calls.filter((call) => call.name === "diagnostics_set").map((call) => call.args)).toEqual([
      { enabled: false },
      { enabled: true },
    ]);
  });

  it("reports an error event without an error object as an Error with its message", () => {
    window.dispatchEvent(new ErrorEvent("error", { message: "Script error." }));
    expect(fake.calls).toEqual([
      { name: "diagnostics_report", args: expect.objectContaining({ kind: "Error", message: "Script error.", critical: true }) },
    ]);
  });

  it("reports unhandled rejections but not cut-short view transitions", async () => {
    const rejection = (reason: unknown) => {
      const event = new Event("unhandledrejection") as PromiseRejectionEvent;
      Object.defineProperty(event, "reason", { value: reason });
      window.dispatchEvent(event);
    };
    rejection(Object.assign(new Error("View transition was aborted"), { name: "AbortError" }));
    rejection("settings.json: permission denied");
    await flush();
    expect(fake.calls).toEqual([
      {
        name: "diagnostics_report",
        args: { kind: "Error", message: "settings.json: permission denied", stack: expect.anything(), critical: true },
      },
    ]);
  });
});
