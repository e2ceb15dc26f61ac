import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CaptchaController,
  captchaPageUrl,
  INTERACTIVE_TIMEOUT_MS,
  isCaptchaToken,
  LOADING_TIMEOUT_MS,
  TOKEN_MAX_AGE_MS,
} from "../../src/captcha/controller";
import { CaptchaError } from "../../src/captcha/error";

const ENGINE = "https://api.kestrova.test";

/** A controller with a recording loader and a hand-set clock. */
function setup() {
  let clock = 1_000_000;
  const loads: Array<{ url: string; cycle: string }> = [];
  const controller = new CaptchaController("pairing", ENGINE, { now: () => clock });
  controller.attach((url, cycle) => loads.push({ url, cycle }));
  const say = (m: unknown, cycle = controller.currentCycle) => controller.receive(JSON.stringify({ c: cycle, m }));
  return {
    controller,
    loads,
    say,
    advanceClock: (ms: number) => (clock += ms),
  };
}

const reasonOf = (promise: Promise<unknown>) =>
  promise.then(
    () => "resolved",
    (error: unknown) => (error instanceof CaptchaError ? error.reason : String(error)),
  );

describe("captchaPageUrl", () => {
  it.each([
    ["https://api.kestrova.test", "https://api.kestrova.test/captcha/mobile?action=pairing&cycle=k3"],
    ["https://api.kestrova.test/api", "https://api.kestrova.test/api/captcha/mobile?action=pairing&cycle=k3"],
    ["http://127.0.0.1:8787/", "http://127.0.0.1:8787/captcha/mobile?action=pairing&cycle=k3"],
  ])("%s → %s", (base, page) => {
    expect(captchaPageUrl(base, "pairing", "k3")).toBe(page);
  });

  it("leaves the cycle out when none is given", () => {
    expect(captchaPageUrl(ENGINE, "pairing")).toBe(`${ENGINE}/captcha/mobile?action=pairing`);
  });

  it.each(["not an address", "/relative", "ftp://api.kestrova.test", "https://user@api.kestrova.test", "https://:pw@api.kestrova.test", "file:///etc"])(
    "refuses %s with configuration",
    (base) => {
      expect(() => captchaPageUrl(base, "pairing")).toThrow(expect.objectContaining({ reason: "configuration" }));
    },
  );
});

describe("isCaptchaToken", () => {
  it.each([
    ["x".repeat(2048), true],
    ["x".repeat(2049), false],
    ["", false],
    ["a b", false],
    ["tok\u00e9n", false],
    ["!~", true],
  ])("%#", (token, valid) => {
    expect(isCaptchaToken(token)).toBe(valid);
  });
});

describe("CaptchaController", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("numbers each load with the seed and the count in base 36", () => {
    const { controller, loads, say } = setup();
    expect(loads[0].cycle).toBe(`${controller.seed}1`);
    expect(loads[0].url).toBe(`${ENGINE}/captcha/mobile?action=pairing&cycle=${controller.seed}1`);
    say("tok-1");
    void controller.getToken();
    expect(loads[1].cycle).toBe(`${controller.seed}2`);
  });

  it.each<[string, unknown[], string, string | null]>([
    ["a token", ["tok-1"], "ready", null],
    ["interactive", ["interactive"], "interactive", null],
    ["interactive then a token", ["interactive", "tok-1"], "ready", null],
    ["an expiry", ["tok-1", "error:expired"], "loading", null],
    ["an error with a reason", ["error:600010"], "failed", "600010"],
    ["an error without a reason", ["error:"], "failed", "unknown"],
    ["a token with a blank", ["to ken"], "failed", "malformed"],
    ["a token too long", ["x".repeat(2049)], "failed", "malformed"],
    ["a number as message", [42], "loading", null],
  ])("%s", (_, messages, phase, failure) => {
    const { controller, say } = setup();
    for (const message of messages) say(message);
    expect(controller.phase).toBe(phase);
    expect(controller.failure).toBe(failure);
  });

  it("ignores texts that are not JSON objects and messages of another cycle", () => {
    const { controller, say } = setup();
    const old = controller.currentCycle;
    controller.receive("not json");
    controller.receive("[1,2]");
    controller.receive(7 as unknown as string);
    say("tok-1", "other-cycle");
    expect(controller.phase).toBe("loading");
    say("tok-1");
    void controller.getToken();
    say("tok-2", old);
    expect(controller.phase).toBe("loading");
  });

  it("ignores every message after a failure until the next load", () => {
    const { controller, say, loads } = setup();
    const cycle = controller.currentCycle;
    say("error:600010");
    say("tok-1", cycle);
    expect(controller.phase).toBe("failed");
    controller.retry();
    expect(loads).toHaveLength(2);
    say("tok-2");
    expect(controller.phase).toBe("ready");
  });

  it.each([
    [TOKEN_MAX_AGE_MS - 1, "at once"],
    [TOKEN_MAX_AGE_MS, "after a new challenge"],
    [-1, "after a new challenge"],
  ])("a token %i ms old is handed out %s", async (age, when) => {
    const { controller, say, loads, advanceClock } = setup();
    say("tok-old");
    advanceClock(age);
    const request = controller.getToken();
    expect(loads).toHaveLength(2);
    if (when === "at once") {
      await expect(request).resolves.toBe("tok-old");
      expect(controller.busy).toBe(false);
    } else {
      expect(controller.busy).toBe(true);
      say("tok-new");
      await expect(request).resolves.toBe("tok-new");
      expect(loads).toHaveLength(3);
    }
  });

  it("hands a token out only once", async () => {
    const { controller, say } = setup();
    say("tok-1");
    await expect(controller.getToken()).resolves.toBe("tok-1");
    const second = controller.getToken();
    expect(controller.busy).toBe(true);
    say("tok-2");
    await expect(second).resolves.toBe("tok-2");
  });

  it("refuses a second request while one waits, and cancels the waiting one on dispose", async () => {
    const { controller } = setup();
    const first = controller.getToken();
    expect(await reasonOf(controller.getToken())).toBe("busy");
    controller.dispose();
    expect(await reasonOf(first)).toBe("cancelled");
    expect(await reasonOf(controller.getToken())).toBe("cancelled");
  });

  it("rejects a waiting request with the failure's reason", async () => {
    const { controller, say } = setup();
    const request = controller.getToken();
    say("error:600010");
    expect(await reasonOf(request)).toBe("600010");
  });

  it.each([
    ["loading", [], LOADING_TIMEOUT_MS],
    ["interactive", ["interactive"], INTERACTIVE_TIMEOUT_MS],
    ["expired", ["error:expired"], LOADING_TIMEOUT_MS],
  ])("fails with timeout after the %s limit", (_, messages, limit) => {
    const { controller, say } = setup();
    for (const message of messages) say(message);
    vi.advanceTimersByTime(limit - 1);
    expect(controller.phase).not.toBe("failed");
    vi.advanceTimersByTime(1);
    expect(controller.failure).toBe("timeout");
  });

  it.each([
    ["loading", [], LOADING_TIMEOUT_MS],
    ["interactive", ["interactive"], INTERACTIVE_TIMEOUT_MS],
  ])("runs no %s limit while out of sight and the whole limit once in sight again", (phase, messages, limit) => {
    const { controller, say } = setup();
    for (const message of messages) say(message);
    vi.advanceTimersByTime(limit - 1000);
    controller.setShown(false);
    vi.advanceTimersByTime(limit * 10);
    expect(controller.phase).toBe(phase);
    controller.setShown(true);
    vi.advanceTimersByTime(limit - 1);
    expect(controller.phase).toBe(phase);
    vi.advanceTimersByTime(1);
    expect(controller.failure).toBe("timeout");
  });

  it("takes the challenge's messages while out of sight, and a request waits for them", async () => {
    const { controller, say } = setup();
    controller.setShown(false);
    const request = controller.getToken();
    say("interactive");
    say("error:expired");
    vi.advanceTimersByTime(INTERACTIVE_TIMEOUT_MS * 2);
    say("tok-1");
    expect(await request).toBe("tok-1");
    // The next challenge, loading out of sight, fails only once it has been in sight too long.
    vi.advanceTimersByTime(LOADING_TIMEOUT_MS * 2);
    expect(controller.phase).toBe("loading");
    controller.setShown(true);
    vi.advanceTimersByTime(LOADING_TIMEOUT_MS);
    expect(controller.failure).toBe("timeout");
  });

  it("waits without a limit while ready", () => {
    const { controller, say } = setup();
    say("tok-1");
    vi.advanceTimersByTime(INTERACTIVE_TIMEOUT_MS * 10);
    expect(controller.phase).toBe("ready");
  });

  it("restarts the limit for a request that has to wait", () => {
    const { controller } = setup();
    vi.advanceTimersByTime(LOADING_TIMEOUT_MS - 1000);
    void controller.getToken().catch(() => {});
    vi.advanceTimersByTime(LOADING_TIMEOUT_MS - 1);
    expect(controller.phase).toBe("loading");
    vi.advanceTimersByTime(1);
    expect(controller.failure).toBe("timeout");
  });

  it("fails only for the load that could not be shown", () => {
    const { controller, say, loads } = setup();
    say("tok-1");
    void controller.getToken();
    controller.pageFailed("load", loads[0].cycle);
    expect(controller.phase).toBe("loading");
    controller.pageFailed("load", loads[1].cycle);
    expect(controller.failure).toBe("page:load");
  });

  it("fails the first load with configuration for a bad base address", () => {
    const controller = new CaptchaController("pairing", "https://user@api.kestrova.test");
    controller.attach(() => {});
    expect(controller.failure).toBe("configuration");
  });

  it("tells listeners about phase changes and waiting requests, and nothing after dispose", () => {
    const { controller, say } = setup();
    const seen: string[] = [];
    controller.subscribe(() => seen.push(`${controller.phase}:${controller.busy}`));
    say("interactive");
    void controller.getToken().catch(() => {});
    say("error:x");
    say("error:y");
    controller.dispose();
    say("interactive");
    expect(seen).toEqual(["interactive:false", "interactive:true", "failed:false"]);
  });
});
