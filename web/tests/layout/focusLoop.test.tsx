import { render } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { tabStops, useFocusLoop } from "../../src/layout/focusLoop";

function Page() {
  useFocusLoop();
  return (
    <>
      <button>first</button>
      <input aria-label="code" />
      <button tabIndex={-1}>skipped by Tab</button>
      <button>last</button>
      <button disabled>disabled</button>
      <button style={{ display: "none" }}>not shown</button>
    </>
  );
}

const control = (name: string) =>
  [...document.querySelectorAll<HTMLElement>("button, input")].find((element) => (element.textContent || element.getAttribute("aria-label")) === name)!;

/** Presses Tab (with Shift when asked) at the focused control; whether the page took the key. */
function tab(shift = false, alreadyTaken = false): boolean {
  const event = new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, bubbles: true, cancelable: true });
  if (alreadyTaken) event.preventDefault();
  (document.activeElement ?? document.body).dispatchEvent(event);
  return event.defaultPrevented && !alreadyTaken;
}

describe("useFocusLoop", () => {
  beforeEach(() => {
    // jsdom lays nothing out: a control is laid out unless it is not displayed.
    vi.spyOn(Element.prototype, "getClientRects").mockImplementation(function (this: Element) {
      return (getComputedStyle(this).display === "none" ? [] : [new DOMRect(0, 0, 10, 10)]) as unknown as DOMRectList;
    });
    render(<Page />);
  });

  it("stops only at controls that are shown, enabled and in the Tab order", () => {
    expect(tabStops().map((element) => element.textContent || element.getAttribute("aria-label"))).toEqual(["first", "code", "last"]);
  });

  it.each([
    ["Tab on the last control", "last", false, "first"],
    ["Shift+Tab on the first control", "first", true, "last"],
  ])("%s goes round to the %s", (_, from, shift, to) => {
    control(from).focus();
    expect(tab(shift)).toBe(true);
    expect(document.activeElement).toBe(control(to));
  });

  it.each([
    ["Tab between two controls", "code", false, false],
    ["Shift+Tab on the last control", "last", true, false],
    ["a Tab a dialog has taken already", "last", false, true],
  ])("leaves %s to the browser", (_, from, shift, taken) => {
    control(from).focus();
    expect(tab(shift, taken)).toBe(false);
    expect(document.activeElement).toBe(control(from));
  });
});
