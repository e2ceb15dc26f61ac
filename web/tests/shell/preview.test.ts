import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { formatPairingCode } from "../../src/screens/pairing/code";
import { PREVIEW_BAD_CODE, PREVIEW_COMMAND_DELAY_MS, previewView } from "../../src/shell/preview";

describe("previewView", () => {
  it.each([
    ["", "main", { paired: true, phase: "main", online: true, platform: "MACOS" }],
    ["?state=pairing", "pairing", { paired: false, phase: "pairing", user: null, output: null, summary: null }],
    ["?state=removed", "removed", { paired: false, removed: true }],
    ["?state=holder", "holder", { paired: false, holder: { displayName: "Paul Weber", email: "p***@example.com" } }],
    ["?state=acceptance", "acceptance", { phase: "acceptance", user: expect.objectContaining({ memberKind: "ADULT", watchers: ["Jonas", "Elena"] }) }],
    ["?state=acceptance&watchers=1", "acceptance", { user: expect.objectContaining({ watchers: ["Jonas"] }) }],
    ["?state=own", "own", { phase: "main", user: expect.objectContaining({ role: "MASTER", own: true }), level: null }],
    ["?state=offline", "offline", { online: false, socket: false }],
    ["?state=loud", "loud", { level: { db: 86, low: 80, high: 92, level: "loud" } }],
    ["?state=listening", "listening", { level: { db: 68, low: 62, high: 74, level: "safe" } }],
    ["?platform=windows", "main", { platform: "WINDOWS", posture: null }],
    ["?posture=slump", "main", { posture: { status: "tracking", state: "slump", band: "slouch", score: 54 } }],
    ["?posture=capturing", "main", { posture: { status: "capturing", progress: 0.4, restless: false } }],
    ["?posture=permission", "main", { posture: { status: "permission" } }],
    ["?update=force", "main", { update: { update: "force", latestVersion: "1.1.0", recommendedBuild: 9 } }],
  ])("%s", (search, _, expected) => {
    expect(previewView(undefined, search)).toMatchObject(expected);
  });
});

describe("previewCommand", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function run(name: string, args: Record<string, unknown> = {}) {
    vi.resetModules();
    const preview = await import("../../src/shell/preview");
    const settled = preview.previewCommand(name, args).then(
      (view) => ({ view }),
      (error: unknown) => ({ error }),
    );
    await vi.advanceTimersByTimeAsync(PREVIEW_COMMAND_DELAY_MS);
    return settled;
  }

  it("refuses a code the pairing field keeps whole, so the error path can be reached", () => {
    expect(formatPairingCode(PREVIEW_BAD_CODE).replace("-", "")).toBe(PREVIEW_BAD_CODE);
  });

  it.each(["BADC2DE2", "badc2de2", "BADC-2DE2", "badc 2de2", "7K3M-Q9T", ""])("refuses the code %j", async (code) => {
    const result = await run("agent_pair", { code });
    expect(JSON.parse((result as { error: string }).error)).toEqual({
      code: "engine",
      errorCode: "",
      key: "pairing.code.invalid",
      message: "",
      retryAfter: 0,
      status: 406,
    });
  });

  it.each([
    ["agent_pair", { code: "7k3m-q9tb" }, { phase: "consent", paired: true }],
    ["agent_unpair", {}, { paired: false, phase: "pairing", user: null, level: null, summary: null }],
    ["agent_consent", {}, { phase: "main" }],
    ["agent_login_item", { on: false }, { login: false }],
    ["agent_posture", { action: "calibrate" }, { posture: { status: "capturing", progress: 0.1, restless: false } }],
    ["agent_posture", { action: "allow" }, { posture: { status: "needsCalibration" } }],
  ])("%s %j", async (name, args, expected) => {
    const result = await run(name, args);
    expect((result as { view: unknown }).view).toMatchObject(expected);
  });
});
