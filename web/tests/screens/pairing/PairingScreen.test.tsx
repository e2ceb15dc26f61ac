import { act, fireEvent, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeModule, fake, flush } from "../../support/fakeBridge";
import { renderInEnglish } from "../../support/intl";
import { sampleView } from "../../support/view";

vi.mock("../../../src/shell/bridge", () => bridgeModule());

// The screen's controller is a recording stand-in that the test steers.
const controllerState = vi.hoisted(() => ({
  current: null as null | {
    action: string;
    ready: boolean;
    busy: boolean;
    getToken: () => Promise<string>;
    retry: () => void;
    retries: number;
  },
}));
vi.mock("../../../src/captcha/useCaptchaController", () => ({
  useCaptchaController: () => controllerState.current,
}));
vi.mock("../../../src/captcha/CaptchaPanel", () => ({ CaptchaPanel: () => null }));

import { CaptchaError } from "../../../src/captcha/error";
import { ConfirmHost } from "../../../src/layout/ConfirmHost";
import { PairingScreen } from "../../../src/screens/pairing/PairingScreen";
import { setAgentView } from "../../../src/shell/agent";
import type { AgentView } from "../../../src/shell/view";
import { MODULE_WAIT } from "../../support/modules";

function fakeController(ready: boolean, getToken: () => Promise<string> = async () => "tok-1") {
  const controller = {
    action: "pairing",
    ready,
    busy: false,
    getToken,
    retries: 0,
    retry() {
      controller.retries += 1;
    },
  };
  controllerState.current = controller;
  return controller;
}

const engineError = (fields: Record<string, unknown>) => JSON.stringify({ code: "engine", errorCode: "", message: "", retryAfter: 0, ...fields });

/** Shows the screen with `view`, which the native side also answers with unless told otherwise. */
async function show(view: AgentView = sampleView({ paired: false, phase: "pairing", user: null })) {
  setAgentView(view);
  fake.answer = () => view;
  renderInEnglish(
    <>
      <PairingScreen />
      <ConfirmHost />
    </>,
  );
  await act(flush);
}

const field = () => screen.getByLabelText("8-character code") as HTMLInputElement;
const submit = () => screen.getByRole("button", { name: "Connect" }) as HTMLButtonElement;

describe("PairingScreen", () => {
  beforeEach(() => {
    fake.reset();
  });

  it("reads the holder once on mount", async () => {
    fakeController(true);
    await show();
    expect(fake.names()).toEqual(["agent_holder"]);
  });

  it.each<[string, boolean | null, boolean]>([
    ["7K3M-Q9T", true, false],
    ["7K3M-Q9TB", false, false],
    ["7K3M-Q9TB", true, true],
    ["7K3M-Q9TB", null, true],
  ])("code %s with a controller ready %s: submit enabled %s", async (code, ready, enabled) => {
    controllerState.current = null;
    if (ready !== null) fakeController(ready);
    await show();
    fireEvent.change(field(), { target: { value: code } });
    expect(field().value).toBe(code);
    expect(submit().disabled).toBe(!enabled);
  });

  it("sends the code with its dash and the controller's token, then reloads the challenge", async () => {
    const controller = fakeController(true);
    await show();
    fireEvent.change(field(), { target: { value: "7k3m q9tb" } });
    fake.calls = [];
    fireEvent.submit(field().form!);
    await act(() => flush(10));
    expect(fake.calls).toEqual([{ name: "agent_pair", args: { code: "7K3M-Q9TB", captchaToken: "tok-1" } }]);
    expect(controller.retries).toBe(1);
    expect(submit().getAttribute("aria-busy")).toBeNull();
  });

  it.each([
    ["a wrong code", engineError({ status: 406, key: "pairing.code.invalid" }), "That code didn't work."],
    ["another family's computer", engineError({ status: 409, key: "device.not.yours" }), "This computer belongs to another family"],
    ["no answer", engineError({ status: 0, key: "network" }), "No connection."],
  ])("shows %s and reads the holder again", async (_, rejection, message) => {
    fakeController(true);
    await show();
    fireEvent.change(field(), { target: { value: "7K3MQ9TB" } });
    fake.calls = [];
    fake.answer = (name) => {
      if (name === "agent_pair") throw rejection;
      return sampleView({ paired: false, phase: "pairing", user: null, holder: { displayName: "Paul", email: "" } });
    };
    fireEvent.submit(field().form!);
    await act(() => flush(10));
    expect(screen.getByText(message, { exact: false })).toBeTruthy();
    expect(fake.names()).toEqual(["agent_pair", "agent_holder"]);
    expect(screen.getByText("Paul")).toBeTruthy();
    expect(field().value).toBe("7K3M-Q9TB");
  });

  it("shows a failed challenge as the captcha message without calling the service", async () => {
    fakeController(true, () => Promise.reject(new CaptchaError("timeout")));
    await show();
    fireEvent.change(field(), { target: { value: "7K3MQ9TB" } });
    fake.calls = [];
    fireEvent.submit(field().form!);
    await act(() => flush(10));
    expect(screen.getByText("The security check didn't pass. Try again.")).toBeTruthy();
    expect(fake.names()).toEqual(["agent_holder"]);
  });

  it("keeps the button busy while the token is awaited", async () => {
    let release: (token: string) => void = () => {};
    fakeController(true, () => new Promise((resolve) => (release = resolve)));
    await show();
    fireEvent.change(field(), { target: { value: "7K3MQ9TB" } });
    fireEvent.submit(field().form!);
    await act(flush);
    expect(submit().getAttribute("aria-busy")).toBe("true");
    release("tok-late");
    await act(() => flush(10));
    expect(fake.calls.at(-1)).toEqual({ name: "agent_pair", args: { code: "7K3M-Q9TB", captchaToken: "tok-late" } });
  });

  it("shows the removed banner before the holder banner, the holder's e-mail only when given", async () => {
    fakeController(true);
    await show(
      sampleView({ paired: false, phase: "pairing", user: null, removed: true, holder: { displayName: "Paul Weber", email: "p***@example.com" } }),
    );
    const removed = screen.getByText("This computer was unpaired.", { exact: false });
    const holder = screen.getByText("Paul Weber · p***@example.com");
    expect(removed.compareDocumentPosition(holder) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it("renders the holder's name as text, never as markup", async () => {
    fakeController(true);
    await show(sampleView({ paired: false, phase: "pairing", user: null, holder: { displayName: "<img src=x onerror=alert(1)>", email: null } }));
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(document.querySelector("img[src=x]")).toBeNull();
  });

  it("removes the computer from the holder's account only after confirmation", async () => {
    fakeController(true);
    await show(sampleView({ paired: false, phase: "pairing", user: null, holder: { displayName: "Paul", email: "" } }));
    fake.calls = [];
    fireEvent.click(screen.getByRole("button", { name: "Remove from this account" }));
    fireEvent.click(await screen.findByRole("button", { name: "Cancel" }, MODULE_WAIT));
    await act(flush);
    expect(fake.calls).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "Remove from this account" }));
    await act(flush);
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    await act(() => flush(10));
    expect(fake.names()).toEqual(["agent_unpair"]);
  });
});
