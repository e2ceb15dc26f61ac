import { act, fireEvent, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeModule, fake, flush } from "../../support/fakeBridge";
import { renderInEnglish } from "../../support/intl";
import { sampleView } from "../../support/view";

vi.mock("../../../src/shell/bridge", () => bridgeModule());

import { LevelCard } from "../../../src/screens/dashboard/LevelCard";
import { PostureCard } from "../../../src/screens/dashboard/PostureCard";
import type { AgentView } from "../../../src/shell/view";

const airpods = { route: "airpods", name: "Mira's AirPods", model: "AirPods Pro", headphones: true, running: true, listening: true };

function bars(container: HTMLElement) {
  return [...container.querySelectorAll<HTMLElement>("[data-bar]")].map((bar) => `${bar.dataset.bar}:${bar.dataset.tone}`);
}

describe("LevelCard", () => {
  it("without any output: speaker icon, dash, standby and no lit bar", () => {
    const { container } = renderInEnglish(<LevelCard {...sampleView()} />);
    expect(container.querySelector("[data-value]")?.textContent).toBe("—");
    expect(screen.getByText("Standby")).toBeTruthy();
    expect(screen.getByText("No headphones connected")).toBeTruthy();
    expect(container.querySelector("[data-icon=speaker]")).not.toBeNull();
    expect(bars(container).every((bar) => bar === "off:off")).toBe(true);
  });

  it("headphones that are not playing show their model when they have no name", () => {
    const view = sampleView({ output: { ...airpods, route: "headphones", name: null, running: false, listening: false } });
    const { container } = renderInEnglish(<LevelCard {...view} />);
    expect(screen.getByText("Quiet")).toBeTruthy();
    expect(screen.getByText("AirPods Pro")).toBeTruthy();
    expect(container.querySelector("[data-icon=headphones]")).not.toBeNull();
  });

  it("68 dB with an estimate of 62–74 under a limit of 80", () => {
    const view = sampleView({ output: airpods, level: { db: 68, low: 62, high: 74, level: "safe" } });
    const { container } = renderInEnglish(<LevelCard {...view} />);
    expect(container.querySelector("[data-value]")?.textContent).toBe("68");
    expect(screen.getByText("estimated ±6")).toBeTruthy();
    expect(screen.getByText("Low")).toBeTruthy();
    const lit = bars(container);
    expect(lit.slice(0, 11).every((bar) => bar === "solid:success")).toBe(true);
    expect(lit.slice(11, 14)).toEqual(["faded:success", "faded:success", "faded:success"]);
    expect(container.querySelector("[data-limit]")?.textContent).toBe("▲ 80");
    expect(container.querySelector("[data-icon=bluetooth]")).not.toBeNull();
  });

  it("a loud level turns the card danger-soft", () => {
    const view = sampleView({ output: airpods, level: { db: 86, low: 80, high: 92, level: "loud" } });
    const { container } = renderInEnglish(<LevelCard {...view} />);
    expect(container.querySelector("[data-level=loud]")?.className).toContain("bg-danger-soft");
    expect(screen.getByText("Loud")).toBeTruthy();
  });

  it("a missing limit shows the default 80 dB instead of colouring every bar loud", () => {
    const view = sampleView({ instantDb: null, output: airpods, level: { db: 68, low: 62, high: 74, level: "safe" } });
    const { container } = renderInEnglish(<LevelCard {...view} />);
    expect(container.querySelector("[data-limit]")?.textContent).toBe("▲ 80");
    expect(bars(container)[0]).toBe("solid:success");
  });
});

describe("PostureCard", () => {
  beforeEach(() => fake.reset());

  const show = (posture: AgentView["posture"], platform = "MACOS") =>
    renderInEnglish(<PostureCard posture={posture} platform={platform} />);

  it.each([
    [null, "MACOS"],
    [{ status: "tracking", state: "ok", band: "good", score: 90 }, "WINDOWS"],
  ])("renders nothing for %j on %s", (posture, platform) => {
    expect(show(posture, platform).container.innerHTML).toBe("");
  });

  it.each([
    [{ status: "permission" }, "Allow", "allow"],
    [{ status: "needsCalibration" }, "Calibrate", "calibrate"],
    [{ status: "tracking", state: "ok", band: "good", score: 72 }, "Recalibrate", "calibrate"],
  ])("%j sends its action", async (posture, button, action) => {
    show(posture);
    fireEvent.click(screen.getByRole("button", { name: button }));
    await act(flush);
    expect(fake.calls).toEqual([{ name: "agent_posture", args: { action } }]);
  });

  it("tracking shows the grade, the score in its colour and no hint when upright", () => {
    const { container } = show({ status: "tracking", state: "ok", band: "good", score: 72 });
    expect(screen.getByText("Good")).toBeTruthy();
    expect(container.querySelector("[data-score=warning]")?.textContent).toBe("72");
  });

  // The score covers measured posture only: it stands still while nothing can be measured
  // (the last value would be shown beside "Not measurable"), and exists only while tracking.
  it.each<[AgentView["posture"], string | null, string]>([
    [{ status: "tracking", state: "ok", band: "excellent", score: 100 }, "100", "Excellent"],
    [{ status: "tracking", state: "slump", band: "slouch", score: 20 }, "20", "Leaning"],
    [{ status: "tracking", state: "tilt", band: "tilted", score: 60 }, "60", "Tilted"],
    [{ status: "tracking", state: "unmeasurable", score: 100 }, null, "Not measurable"],
    [{ status: "tracking", state: "ok", band: "good" }, null, "Good"],
    [{ status: "tracking", score: 100 }, null, "Sit up straight and look at your screen. It takes 5 seconds."],
    [{ status: "capturing", progress: 0.5, score: 100 }, null, "Sit up straight and look at your screen. It takes 5 seconds."],
    [{ status: "needsCalibration", score: 100 }, null, "Sit up straight and look at your screen. It takes 5 seconds."],
    [{ status: "off", score: 100 }, null, "Tracked automatically when AirPods are in"],
  ])("%j shows the score %s beside %s", (posture, score, title) => {
    const { container } = show(posture);
    expect(container.querySelector("[data-score]")?.textContent ?? null).toBe(score);
    expect(screen.getAllByText(title).length).toBeGreaterThan(0);
  });

  it("capturing shows the progress bar, empty without progress", () => {
    show({ status: "capturing", restless: true });
    expect(screen.getByText("Hold a little stiller")).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("0");
  });
});
