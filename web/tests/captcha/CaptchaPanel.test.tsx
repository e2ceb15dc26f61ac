import { act } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeModule, fake, flush } from "../support/fakeBridge";
import { manualFrames } from "../support/frames";
import { renderInEnglish } from "../support/intl";

vi.mock("../../src/shell/bridge", () => bridgeModule());

import { CaptchaController } from "../../src/captcha/controller";
import { CaptchaPanel } from "../../src/captcha/CaptchaPanel";

const rects = new Map<string, DOMRect>();
const original = Element.prototype.getBoundingClientRect;

function setRect(selector: string, x: number, y: number, width: number, height: number) {
  rects.set(selector, { x, y, left: x, top: y, width, height, right: x + width, bottom: y + height, toJSON: () => ({}) } as DOMRect);
}

function places() {
  return fake.calls.filter((call) => call.name === "captcha_place").map((call) => call.args);
}

describe("CaptchaPanel inside the shell", () => {
  let frames: ReturnType<typeof manualFrames>;

  beforeEach(() => {
    fake.reset();
    frames = manualFrames();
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
    frames.run();
    expect(places().slice(1)).toEqual([
      { slot: { x: 20, y: 340, width: 360, height: 72 }, visible: false },
      { slot: { x: 20, y: 340, width: 360, height: 72 }, visible: true },
    ]);

    setRect("[data-captcha-slot]", 20, 600, 360, 72);
    frames.run();
    expect(places().at(-1)).toEqual({ slot: { x: 20, y: 600, width: 360, height: 72 }, visible: false });

    setRect("[data-captcha-slot]", 20, 340, 360, 72);
    const dialog = document.body.appendChild(document.createElement("div"));
    dialog.setAttribute("role", "dialog");
    frames.run();
    expect(places().at(-1)).toEqual({ slot: { x: 20, y: 340, width: 360, height: 72 }, visible: false });
    dialog.remove();
    frames.run();
    expect(places().at(-1)).toEqual({ slot: { x: 20, y: 340, width: 360, height: 72 }, visible: true });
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

  it("parks the window on unmount and closes it only after a pending open settled", async () => {
    let finishOpen: () => void = () => {};
    fake.answer = (name) => (name === "captcha_open" ? new Promise<void>((resolve) => (finishOpen = resolve)) : null);
    const { view } = await mount();
    frames.run();
    fake.calls = [];
    view.unmount();
    await flush();
    expect(fake.names()).toEqual(["captcha_place"]);
    expect(places()[0].visible).toBe(false);
    finishOpen();
    await flush(10);
    expect(fake.names()).toEqual(["captcha_place", "captcha_close"]);
    expect(frames.pending()).toBe(0);
  });

  it("passes no messages to the controller after unmount", async () => {
    const { controller, view } = await mount();
    const cycle = controller.currentCycle;
    view.unmount();
    fake.emit("captcha-message", JSON.stringify({ c: cycle, m: "tok-1" }));
    expect(controller.phase).toBe("loading");
  });
});
