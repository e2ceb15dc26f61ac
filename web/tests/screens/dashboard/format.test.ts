import { describe, expect, it } from "vitest";
import {
  barCentre,
  barLight,
  formatDuration,
  limitPosition,
  meterColour,
  scoreColour,
  splitDuration,
  usage,
} from "../../../src/screens/dashboard/format";
import { estimateSpread, levelStatusKey } from "../../../src/screens/dashboard/LevelCard";
import { postureLineKey, postureTitleKeys } from "../../../src/screens/dashboard/PostureCard";
import { formatPercent } from "../../../src/screens/dashboard/UsageTiles";

describe("formatDuration", () => {
  it.each([
    [5999, "en-US", "1 hr 39 min"],
    [5700, "en-US", "1 hr 35 min"],
    [7200, "en-US", "2 hr"],
    [59, "en-US", "0 min"],
    [-30, "en-US", "0 min"],
    [5700, "de-DE", "1 Std. 35 Min."],
    [5700, "ja-JP", "1 時間 35 分"],
  ])("%i s in %s → %s", (seconds, locale, text) => {
    expect(formatDuration(seconds, locale)).toBe(text);
  });

  it("splits into whole hours and remaining minutes", () => {
    expect(splitDuration(3 * 3600 + 7 * 60 + 59)).toEqual({ hours: 3, minutes: 7 });
  });
});

describe("formatPercent", () => {
  it.each([
    [42, "en-US", "42%"],
    [42.4, "en-US", "42%"],
    [150, "en-US", "150%"],
    [0, "en-US", "0%"],
    [42, "de-DE", "42\u00a0%"],
    [42, "tr-TR", "%42"],
  ])("%f in %s → %s", (percent, locale, text) => {
    expect(formatPercent(percent, locale)).toBe(text);
  });
});

describe("meter", () => {
  it("centres the 24 bars from 41.25 to 98.75 dB", () => {
    expect([barCentre(0), barCentre(10), barCentre(23)]).toEqual([41.25, 66.25, 98.75]);
  });

  it.each([
    [78.75, 80, "warning"],
    [73.75, 80, "success"],
    [81.25, 80, "danger"],
    [80, 80, "danger"],
    [75, 80, "warning"],
  ])("a bar at %f with limit %i is %s", (centre, limit, tone) => {
    expect(meterColour(centre, limit)).toBe(tone);
  });

  it("lights bars solid up to the level and faded up to its upper bound", () => {
    const lights = Array.from({ length: 24 }, (_, i) => barLight(barCentre(i), { db: 68, high: 74 }));
    expect(lights.filter((light) => light === "solid")).toHaveLength(11);
    expect(lights.slice(11, 14)).toEqual(["faded", "faded", "faded"]);
    expect(lights.slice(14).every((light) => light === "off")).toBe(true);
    expect(barLight(41.25, null)).toBe("off");
  });

  it.each([
    [80, 2 / 3],
    [30, 0],
    [120, 1],
  ])("puts the limit %i at %f of the width", (limit, share) => {
    expect(limitPosition(limit)).toBeCloseTo(share);
  });

  it.each([
    [62, 74, 6],
    [61, 74, 7],
  ])("estimate %i–%i spreads ±%i", (low, high, spread) => {
    expect(estimateSpread(low, high)).toBe(spread);
  });

  it.each([
    [null, "standby"],
    [{ route: "airpods", name: null, model: null, headphones: true, running: false, listening: false }, "quiet"],
    [{ route: "speaker", name: "Speakers", model: null, headphones: false, running: true, listening: false }, "speaker"],
    [{ route: "speaker", name: "Speakers", model: null, headphones: false, running: false, listening: false }, "standby"],
  ])("status line for %j is %s", (output, key) => {
    expect(levelStatusKey(output)).toBe(key);
  });
});

describe("scoreColour", () => {
  it.each([
    [85, "success"],
    [84, "warning"],
    [65, "warning"],
    [64, "danger"],
  ])("%i → %s", (score, tone) => {
    expect(scoreColour(score)).toBe(tone);
  });
});

describe("posture texts", () => {
  it.each([
    [{ status: "tracking", state: "ok", band: "good" }, { title: "band_good", hint: null }],
    [{ status: "tracking", state: "slump", band: "slouch" }, { title: "state_slump", hint: "hint_slump" }],
    [{ status: "tracking", state: "unmeasurable" }, { title: "state_unmeasurable", hint: "hint_unmeasurable" }],
  ])("tracking %j", (posture, keys) => {
    expect(postureTitleKeys(posture)).toEqual(keys);
  });

  it.each([
    [{ status: "off" }, "postureAuto"],
    [{ status: "permission" }, "posturePermission"],
    [{ status: "capturing", restless: true }, "holdStill"],
    [{ status: "capturing", restless: false }, "postureCalibrate"],
    [{ status: "needsCalibration" }, "postureCalibrate"],
    [{ status: "tracking" }, "postureCalibrate"],
  ])("not tracking %j → %s", (posture, key) => {
    expect(postureLineKey(posture)).toBe(key);
  });
});

describe("usage", () => {
  it.each([
    ["listened and limit without time left", { listenSec: 5700, listenLimitSec: 7200 }, null, { listened: 5700, limit: 7200, left: 1500, weekly: null }],
    ["whole minutes only", { listenSec: 5999 }, null, { listened: 5940, limit: 0, left: -5940, weekly: null }],
    ["time over the limit", { listenSec: 60, listenLeftSec: -600, listenLimitSec: 7200 }, null, { left: -600 }],
    ["the local dose when the service has none", { listenSec: 0 }, 40, { weekly: 40 }],
    ["a zero dose is kept", { weekDosePct: 0 }, 40, { listened: null, left: 0, weekly: 0 }],
    ["no summary", null, null, { listened: null, limit: 0, left: 0, weekly: null }],
  ])("%s", (_, summary, local, expected) => {
    expect(usage(summary, local)).toMatchObject(expected);
  });
});
