import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeModule, fake, flush } from "../support/fakeBridge";
import { sampleView } from "../support/view";

vi.mock("../../src/shell/bridge", () => bridgeModule());

import type { AgentView } from "../../src/shell/view";

async function freshStore() {
  vi.resetModules();
  return import("../../src/shell/agent");
}

/** An answer for agent_state that the test releases by hand. */
function heldStates() {
  const held: Array<(view: AgentView) => void> = [];
  fake.answer = (name) => (name === "agent_state" ? new Promise<AgentView>((resolve) => held.push(resolve)) : null);
  return held;
}

describe("loadAgent", () => {
  beforeEach(() => fake.reset());

  it("throws before the first view is stored", async () => {
    const store = await freshStore();
    expect(() => store.getAgentView()).toThrow("loadAgent first");
  });

  it("subscribes to the event before it asks for the state", async () => {
    const store = await freshStore();
    fake.answer = () => sampleView({ phase: "consent" });
    await store.loadAgent();
    expect(fake.names()).toEqual(["listen", "agent_state"]);
    expect(store.getAgentView().phase).toBe("consent");
  });

  it("asks once more when a view arrived while the state was asked, and keeps the newest", async () => {
    const store = await freshStore();
    const held = heldStates();
    const loading = store.loadAgent();
    await flush();
    fake.emit("agent", sampleView({ phase: "main", online: false }));
    held[0](sampleView({ phase: "pairing" }));
    await flush();
    expect(store.getAgentView().online).toBe(false);
    expect(fake.names()).toEqual(["listen", "agent_state", "agent_state"]);
    held[1](sampleView({ phase: "main", online: true }));
    await loading;
    expect(store.getAgentView().online).toBe(true);
  });

  it("keeps later events after start-up: the last view wins", async () => {
    const store = await freshStore();
    fake.answer = () => sampleView();
    await store.loadAgent();
    fake.emit("agent", sampleView({ phase: "acceptance" }));
    expect(store.getAgentView().phase).toBe("acceptance");
  });
});

describe("agentCommand", () => {
  beforeEach(() => fake.reset());

  it("stores the reply and sends the wrappers' arguments by name", async () => {
    const store = await freshStore();
    fake.answer = (name) => (name === "agent_pair" ? sampleView({ phase: "consent" }) : sampleView());
    await store.loadAgent();
    const reply = await store.agentPair("7K3M-Q9TB", "token-1");
    expect(fake.calls.at(-1)).toEqual({ name: "agent_pair", args: { code: "7K3M-Q9TB", captchaToken: "token-1" } });
    expect(store.getAgentView()).toBe(reply);
    await store.agentLoginItem(false);
    expect(fake.calls.at(-1)).toEqual({ name: "agent_login_item", args: { on: false } });
  });

  it("turns a rejection into an EngineFailure and leaves the view as it was", async () => {
    const store = await freshStore();
    fake.answer = () => sampleView();
    await store.loadAgent();
    const before = store.getAgentView();
    fake.answer = () => {
      throw JSON.stringify({ code: "engine", status: 0, key: "network", message: "", errorCode: "", retryAfter: 0 });
    };
    const failure = await store.agentSync().catch((error: unknown) => error);
    const { EngineFailure } = await import("../../src/errors");
    expect(failure).toBeInstanceOf(EngineFailure);
    expect((failure as InstanceType<typeof EngineFailure>).key).toBe("network");
    expect(store.getAgentView()).toBe(before);
  });
});

describe("the store's views", () => {
  beforeEach(() => fake.reset());

  /** Sets the page's visibility as WebKit does when the panel hides or shows. */
  function setVisibility(state: DocumentVisibilityState) {
    Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  }
  afterEach(() => setVisibility("visible"));

  async function loaded() {
    const store = await freshStore();
    fake.answer = () => sampleView();
    await store.loadAgent();
    return store;
  }

  it("keeps every part a new view did not change as the same object", async () => {
    const store = await loaded();
    const before = store.getAgentView();
    fake.emit("agent", sampleView({ posture: { status: "tracking", state: "ok", band: "good", score: 71 } }));
    const after = store.getAgentView();
    expect(after).not.toBe(before);
    expect(after.posture?.score).toBe(71);
    for (const part of ["user", "output", "level", "summary", "error", "update"] as const) expect(after[part]).toBe(before[part]);
    fake.emit("agent", sampleView({ posture: { status: "tracking", state: "ok", band: "good", score: 71 } }));
    expect(store.getAgentView()).toBe(after);
  });

  it("counts every view received, also one equal to the last", async () => {
    const store = await loaded();
    const { result } = renderHook(() => store.useViewsReceived());
    const first = result.current;
    act(() => fake.emit("agent", sampleView()));
    expect(result.current).toBe(first + 1);
  });

  it("only keeps the views it receives while hidden, and shows the latest once the page shows", async () => {
    const store = await loaded();
    const told = vi.fn();
    const { result } = renderHook(() => {
      told();
      return store.useAgent((view) => view.posture);
    });
    const renders = told.mock.calls.length;
    setVisibility("hidden");
    for (const score of [40, 50, 60]) act(() => fake.emit("agent", sampleView({ posture: { status: "tracking", state: "ok", score } })));
    expect(told.mock.calls.length).toBe(renders);
    act(() => setVisibility("visible"));
    expect(result.current?.score).toBe(60);
    expect(told.mock.calls.length).toBe(renders + 1);
  });

  it("answers a command with its reply while hidden", async () => {
    const store = await loaded();
    setVisibility("hidden");
    fake.answer = () => sampleView({ login: false });
    const reply = await store.agentLoginItem(false);
    expect(reply.login).toBe(false);
    expect(store.getAgentView().login).toBe(false);
  });
});
