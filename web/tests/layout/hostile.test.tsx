// The whole page (layout, router and every screen) drawn from views that a service or an
// older native side could send: members of the wrong kind, members missing, very long names.
// Each screen must still show; and a screen that does throw shows the page's own failure
// notice, reports the failure, and draws again with the next view.

import { act, render, screen, waitFor } from "@testing-library/react";
import { RouterProvider } from "@tanstack/react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeModule, fake, flush } from "../support/fakeBridge";
import { manualLayoutEvents } from "../support/layoutEvents";
import { installMatchMedia } from "../support/matchMedia";
import { sampleView } from "../support/view";

vi.mock("../../src/shell/bridge", () => bridgeModule());


const LONG = "Maximiliane-Josefine".repeat(20);

/** Every member of the view given a value of another kind. */
const wrongKinds = {
  paired: "yes",
  removed: 1,
  user: { displayName: { first: "Mira" }, memberKind: 7, role: [], own: "true", watchers: [{ id: "usr_1", displayName: "Jonas", relation: "PARENT" }, 5, null, "Elena"] },
  online: "online",
  socket: {},
  error: "engine",
  update: { update: 3, latestVersion: { v: 1 }, recommendedBuild: "12", message: [], storeUrl: 9 },
  holder: ["Paul"],
  login: "on",
  notifications: 0,
  instantDb: "80",
  output: { route: 4, name: { text: "AirPods" }, model: [], headphones: "yes", running: 1 },
  level: { db: "86", low: null, high: {}, level: 2 },
  summary: { listenSec: "5700", listenLimitSec: [], listenLeftSec: {}, weekDosePct: "42" },
  localWeekDosePct: "40",
  posture: { status: "tracking", state: 3, band: {}, score: "92", progress: "half", restless: "no" },
  platform: 1,
};

/** Nothing but the phase. */
const missingMembers = {};

/** Every name as long as a name can get. */
const longNames = sampleView({
  user: { displayName: LONG, memberKind: "ADULT", role: "SLAVE", own: false, watchers: [LONG, LONG, "Elena"] },
  holder: { displayName: LONG, email: `${LONG}@example.com` },
  output: { route: "airpods", name: LONG, model: LONG, headphones: true, running: true, listening: true },
  update: { update: "soft", latestVersion: LONG, recommendedBuild: 12, message: LONG },
  error: { code: "engine", status: 503, message: LONG },
  socket: false,
});

const VIEWS: Array<[string, Record<string, unknown>]> = [
  ["wrong kinds", wrongKinds],
  ["missing members", missingMembers],
  ["long names", longNames as unknown as Record<string, unknown>],
];

/** The screens, each by its phase and route. */
const SCREENS: Array<[string, string, string]> = [
  ["pairing", "pairing", "/"],
  ["acceptance", "acceptance", "/"],
  ["consent", "consent", "/"],
  ["dashboard", "main", "/"],
  ["settings", "main", "/settings"],
];

/**
 * The page at `path` with `view`, from fresh modules (a router of its own); resolves with the
 * agent view store's `setAgentView` of those modules.
 */
async function showPage(view: Record<string, unknown>, path: string) {
  vi.resetModules();
  const { setSettingsBackend, loadSettings } = await import("../../src/shell/settings");
  const { setAgentView } = await import("../../src/shell/agent");
  const { LanguageProvider } = await import("../../src/i18n/LanguageProvider");
  const { router } = await import("../../src/router");
  setSettingsBackend({ entries: async () => [], set: async () => {} });
  await loadSettings();
  setAgentView(view);
  window.history.replaceState(null, "", path);
  render(
    <LanguageProvider>
      <RouterProvider router={router} />
    </LanguageProvider>,
  );
  await act(() => flush(20));
  return setAgentView;
}

/** Waits until an element matches `selector`: the page loads its route screens on first use. */
const shown = (selector: string) =>
  waitFor(() => expect(document.querySelector(selector)).not.toBeNull(), { timeout: 30_000 });

const reports = () => fake.calls.filter((call) => call.name === "diagnostics_report").map((call) => call.args);

describe("the page with hostile views", () => {
  beforeEach(() => {
    fake.reset();
    manualLayoutEvents();
    installMatchMedia(false);
  });
  afterEach(() => vi.restoreAllMocks());

  for (const [kind, view] of VIEWS) {
    for (const [name, phase, path] of SCREENS) {
      it(`draws the ${name} screen from a view with ${kind}`, async () => {
        await showPage({ ...view, phase }, path);
        await shown(`[data-screen=${name}]`);
        expect(document.querySelector("[data-screen=failure]")).toBeNull();
        expect(reports()).toEqual([]);
      });
    }
  }

  it("names the watchers that are names and leaves out what is not", async () => {
    await showPage({ ...wrongKinds, phase: "acceptance" }, "/");
    await shown("[data-screen=acceptance]");
    expect(screen.getByText("Elena will see:")).toBeTruthy();
  });

  it("shows the failure notice with its report for a phase screen that throws, and draws again on the next view", async () => {
    const format = vi.spyOn(Intl, "ListFormat").mockImplementation(function () {
      throw new TypeError("no list today");
    });
    const setAgentView = await showPage(sampleView({ phase: "acceptance", user: { ...sampleView().user!, watchers: ["Jonas"] } }) as never, "/");
    await shown("[data-screen=failure]");
    expect(screen.getByText("Something went wrong. Try again.")).toBeTruthy();
    expect(screen.getByText("TypeError: no list today")).toBeTruthy();
    expect(reports()).toEqual([expect.objectContaining({ kind: "TypeError", message: "no list today", critical: true })]);
    // The header stays: the settings can still be reached.
    expect(screen.getByRole("button", { name: "Settings" })).toBeTruthy();

    format.mockRestore();
    await act(async () => setAgentView(sampleView({ phase: "acceptance", user: { ...sampleView().user!, watchers: ["Jonas"] } })));
    await shown("[data-screen=acceptance]");
    expect(screen.getByText("Jonas will see:")).toBeTruthy();
  });

  it("shows the failure notice with its report for a route's screen that throws", async () => {
    vi.spyOn(Intl, "NumberFormat").mockImplementation(function () {
      throw new RangeError("no numbers today");
    });
    await showPage(sampleView({ summary: { weekDosePct: 42 } }) as never, "/");
    await screen.findByText("RangeError: no numbers today", {}, { timeout: 30_000 });
    expect(reports()).toEqual([expect.objectContaining({ kind: "RangeError", critical: true })]);
    expect(screen.getByRole("button", { name: "Settings" })).toBeTruthy();
  });
});
