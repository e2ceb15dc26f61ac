import { act } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeModule, fake, flush } from "../support/fakeBridge";
import { manualFrames } from "../support/frames";
import { manualLayoutEvents } from "../support/layoutEvents";
import { renderInEnglish } from "../support/intl";

vi.mock("../../src/shell/bridge", () => bridgeModule());

import { CaptchaController, LOADING_TIMEOUT_MS } from "../../src/captcha/controller";
import { CaptchaPanel } from "../../src/captcha/CaptchaPanel";

const rects = new Map<string, DOMRect>();
const original = Element.prototype.getBoundingClientRect;

function setRect(selector: string, x: number, y: number, width: number, height: number) {
  rects.set(selector, { x, y, left: x, top: y, width, height, right: x + width, bottom: y + height, toJSON: () => ({}) } as DOMRect);
}

function places() {
  return fake.calls.filter((call) => call.name === "captcha_place").map((call) => call.args);
}

/**
 * The shell's captcha window as its rule keeps it: calls are taken in the order the page sends
 * them; an open's work reaches the main thread later (`carryOutOpens`) and then opens its
 * window, unless a later open or a close was sent meanwhile; a close ends the window at once.
 */
function shellWindows() {
  let sent = 0;
  let window: string | null = null;
  const opens: Array<() => void> = [];
  fake.answer = (name, args) => {
    if (name === "captcha_close") {
      sent += 1;
      window = null;
    }
    if (name !== "captcha_open") return null;
    const ticket = (sent += 1);
    return new Promise<null>((resolve) =>
      opens.push(() => {
        if (ticket === sent) window = String(args.url);
        resolve(null);
      }),
    );
  };
  return {
    window: () => window,
    carryOutOpens: () => {
      while (opens.length > 0) opens.shift()!();
    },
  };
}

describe("CaptchaPanel inside the shell", () => {
  let frames: ReturnType<typeof manualFrames>;
  let layout: ReturnType<typeof manualLayoutEvents>;

  beforeEach(() => {
    fake.reset();
    frames = manualFrames();
    layout = manualLayoutEvents();
    rects.clear();
    Element.prototype.getBoundingClientRect = function (this: Element) {
      for (const [selector, rect] of rects) if (this.matches(selector)) return rect;
      return original.call(this);
    };
    setRect("main", 0, 60, 400, 580);
    setRect("[data-captcha-slot]", 20, 340, 360, 72);
  });
  afterEach(() => {
    Element.prototype.getBoundingClientRect = original;
  });

  async function mount() {
    const controller = new CaptchaController("pairing", "https://api.kestrova.test");
    const view = renderInEnglish(
      <main>
        <CaptchaPanel controller={controller} />
      </main>,
    );
    await act(flush);
    const say = (m: string) => act(() => fake.emit("captcha-message", JSON.stringify({ c: controller.currentCycle, m })));
    return { controller, view, say };
  }

  it("listens before it opens the challenge page in the captcha window", async () => {
    const { controller } = await mount();
    expect(fake.names().slice(0, 2)).toEqual(["listen", "captcha_open"]);
    const open = fake.calls[1].args;
    expect(open.url).toBe(`https://api.kestrova.test/captcha/mobile?action=pairing&cycle=${controller.currentCycle}`);
    expect(open.slot).toEqual({ x: 20, y: 340, width: 360, height: 72 });
  });

  it("places the window while the challenge wants a click and parks it otherwise, sending only changes", async () => {
    const { say } = await mount();
    frames.run();
    expect(places()).toEqual([{ slot: { x: 20, y: 340, width: 360, height: 72 }, visible: false }]);

    await say("interactive");
    frames.run();
    expect(places().slice(1)).toEqual([
      { slot: { x: 20, y: 340, width: 360, height: 72 }, visible: false },
      { slot: { x: 20, y: 340, width: 360, height: 72 }, visible: true },
    ]);
  });

  it("measures again only when something may have moved the slot, and then in one frame", async () => {
    const { say, view } = await mount();
    await say("interactive");
    frames.run();
    const main = view.container.querySelector("main")!;
    const slot = view.container.querySelector("[data-captcha-slot]")!;
    // A still page asks for no frame at all; events in a burst share one.
    expect(frames.pending()).toBe(0);
    main.dispatchEvent(new Event("scroll"));
    layout.fontsLoaded();
    layout.resize(main);
    expect(frames.pending()).toBe(1);
    frames.run();

    const movedBy: Array<[string, () => void | Promise<void>, [number, boolean]]> = [
      ["scrolling the area out of view", () => void main.dispatchEvent(new Event("scroll")), [600, false]],
      ["fonts loaded", () => layout.fontsLoaded(), [340, true]],
      ["a box around the slot changing size", () => layout.resize(main), [400, true]],
      ["the slot's own size", () => layout.resize(slot), [380, true]],
      ["the window's size", () => void window.dispatchEvent(new Event("resize")), [500, true]],
      ["a new element above the slot", async () => {
        main.prepend(document.createElement("div"));
        await flush();
      }, [360, true]],
    ];
    for (const [what, event, [y, visible]] of movedBy) {
      setRect("[data-captcha-slot]", 20, y, 360, 72);
      await event();
      expect(frames.pending(), what).toBe(1);
      frames.run();
      expect(places().at(-1), what).toEqual({ slot: { x: 20, y, width: 360, height: 72 }, visible });
      expect(frames.pending(), what).toBe(0);
    }

    // A dialog over the page parks the window; once it is gone the window comes back.
    const dialog = document.body.appendChild(document.createElement("div"));
    dialog.setAttribute("role", "dialog");
    await flush();
    frames.run();
    expect(places().at(-1)).toEqual({ slot: { x: 20, y: 360, width: 360, height: 72 }, visible: false });
    dialog.remove();
    await flush();
    frames.run();
    expect(places().at(-1)).toEqual({ slot: { x: 20, y: 360, width: 360, height: 72 }, visible: true });

    // An event that moved nothing measures once and sends nothing.
    const sent = places().length;
    layout.fontsLoaded();
    frames.run();
    expect(places()).toHaveLength(sent);
  });

  it("fails the challenge when the captcha window cannot be opened", async () => {
    fake.answer = (name) => {
      if (name === "captcha_open") throw "No main window.";
      return null;
    };
    const { controller } = await mount();
    await act(flush);
    expect(controller.failure).toBe("page:load");
  });

  it("parks and closes the window on unmount, also while its open is on its way", async () => {
    fake.answer = (name) => (name === "captcha_open" ? new Promise<void>(() => {}) : null);
    const { view } = await mount();
    frames.run();
    fake.calls = [];
    view.unmount();
    await flush();
    expect(fake.names()).toEqual(["captcha_place", "captcha_close"]);
    expect(places()[0].visible).toBe(false);
    expect(frames.pending()).toBe(0);
    expect(layout.observing()).toBe(0);
  });

  it("keeps the challenge of a panel mounted again while the first one's open was on its way", async () => {
    const shell = shellWindows();
    const first = await mount();
    first.view.unmount();
    const second = await mount();
    const opens = fake.calls.filter((call) => call.name === "captcha_open");
    expect(opens).toHaveLength(2);
    // The first open's work reaches the shell's main thread only now, then the second's.
    await act(async () => {
      shell.carryOutOpens();
      await flush(10);
    });
    expect(shell.window()).toBe(opens[1].args.url);
    expect(opens[1].args.url).toContain(`cycle=${second.controller.currentCycle}`);
  });

  it("runs the challenge's time limit only while the page is in sight", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let visibility: DocumentVisibilityState = "visible";
    const seen = vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    const showPage = (state: DocumentVisibilityState) => {
      visibility = state;
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
    };
    try {
      const { controller } = await mount();
      showPage("hidden");
      vi.advanceTimersByTime(LOADING_TIMEOUT_MS * 4);
      expect(controller.phase).toBe("loading");
      showPage("visible");
      act(() => void vi.advanceTimersByTime(LOADING_TIMEOUT_MS));
      expect(controller.failure).toBe("timeout");
    } finally {
      seen.mockRestore();
      vi.useRealTimers();
    }
  });

  it("passes no messages to the controller after unmount", async () => {
    const { controller, view } = await mount();
    const cycle = controller.currentCycle;
    view.unmount();
    fake.emit("captcha-message", JSON.stringify({ c: cycle, m: "tok-1" }));
    expect(controller.phase).toBe("loading");
  });
});
