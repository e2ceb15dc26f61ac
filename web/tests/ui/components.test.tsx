import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { Button } from "../../src/ui/Button";
import { ProgressBar } from "../../src/ui/ProgressBar";
import { RingGauge } from "../../src/ui/RingGauge";
import { SegmentedControl, segmentTarget } from "../../src/ui/SegmentedControl";

describe("segmentTarget", () => {
  it.each([
    ["ArrowRight", 2, false, 0],
    ["ArrowRight", 0, true, 2],
    ["ArrowLeft", 0, false, 2],
    ["ArrowLeft", 0, true, 1],
    ["ArrowDown", 1, false, 2],
    ["ArrowUp", 0, false, 2],
    ["Home", 2, false, 0],
    ["End", 0, false, 2],
    ["Enter", 1, false, null],
  ] as const)("%s from %i (right to left %s) → %s", (key, from, rtl, target) => {
    expect(segmentTarget(key, from, 3, rtl)).toBe(target);
  });
});

function Appearance({ initial }: { initial: string }) {
  const [value, setValue] = useState(initial);
  return (
    <SegmentedControl
      label="Appearance"
      value={value}
      onChange={setValue}
      options={[
        { value: "system", label: "Automatic" },
        { value: "light", label: "Light" },
        { value: "dark", label: "Dark" },
      ]}
    />
  );
}

describe("SegmentedControl", () => {
  it("wraps from the last option to the first and moves the focus with it", () => {
    render(<Appearance initial="dark" />);
    fireEvent.keyDown(screen.getByRole("radio", { name: "Dark" }), { key: "ArrowRight" });
    const first = screen.getByRole("radio", { name: "Automatic" });
    expect(first.getAttribute("aria-checked")).toBe("true");
    expect(document.activeElement).toBe(first);
  });

  it("ignores keys held with a modifier and lets only the selected option take the Tab key", () => {
    render(<Appearance initial="neon" />);
    const radios = screen.getAllByRole("radio");
    expect(radios.map((radio) => radio.tabIndex)).toEqual([0, -1, -1]);
    fireEvent.keyDown(radios[0], { key: "End", ctrlKey: true });
    expect(radios.every((radio) => radio.getAttribute("aria-checked") === "false")).toBe(true);
    fireEvent.keyDown(radios[0], { key: "End" });
    expect(radios[2].getAttribute("aria-checked")).toBe("true");
  });
});

describe("ProgressBar", () => {
  it.each([
    [0.79, 79, "79%"],
    [1.4, 140, "100%"],
    [-0.2, -20, "0%"],
  ])("value %f reports %i and draws %s", (value, reported, width) => {
    const { container } = render(<ProgressBar value={value} label="Today" />);
    const bar = screen.getByRole("progressbar", { name: "Today" });
    expect(bar.getAttribute("aria-valuenow")).toBe(String(reported));
    expect((container.querySelector("[data-tone]") as HTMLElement).style.width).toBe(width);
  });
});

describe("RingGauge", () => {
  it.each([
    [0, 1],
    [1, 0],
    [0.5, 0.5],
    [1.3, 0],
  ])("value %f leaves %f of the ring open", (value, open) => {
    const { container } = render(<RingGauge value={value} size={60} stroke={6} />);
    const arc = container.querySelector("[data-arc]") as SVGCircleElement;
    const c = 2 * Math.PI * 27;
    expect(Number(arc.getAttribute("stroke-dasharray"))).toBeCloseTo(c);
    expect(Number(arc.getAttribute("stroke-dashoffset"))).toBeCloseTo(c * open);
  });
});

describe("Button", () => {
  it("shows a spinner instead of its icon while busy and cannot be pressed", () => {
    let presses = 0;
    render(
      <Button busy icon={<svg data-icon="" />} onClick={() => (presses += 1)}>
        Connect
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Connect" });
    fireEvent.click(button);
    expect(presses).toBe(0);
    expect(button.getAttribute("aria-busy")).toBe("true");
    expect(button.querySelector("[data-icon]")).toBeNull();
    expect(button.querySelector(".animate-spin")).not.toBeNull();
  });
});
