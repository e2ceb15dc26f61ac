import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The real bridge inside a pretend shell: the marker global is set and the script-message
// handler records what the page posts; replies and events come back through the receive hook.
interface ShellWindow {
  __KESTROVA_SHELL__?: boolean;
  __KESTROVA_RECEIVE__?: (text: string) => void;
  webkit?: unknown;
}
const shell = globalThis as unknown as ShellWindow;
let posted: Array<{ kind: string; id: number; cmd: string; args: Record<string, unknown> }> = [];

async function loadBridge() {
  vi.resetModules();
  return import("../../src/shell/bridge");
}

function reply(message: Record<string, unknown>) {
  shell.__KESTROVA_RECEIVE__?.(JSON.stringify(message));
}

describe("bridge inside the shell", () => {
  beforeEach(() => {
    posted = [];
    shell.__KESTROVA_SHELL__ = true;
    shell.webkit = { messageHandlers: { kestrova: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } };
  });
  afterEach(() => {
    delete shell.__KESTROVA_SHELL__;
    delete shell.__KESTROVA_RECEIVE__;
    delete shell.webkit;
  });

  it("posts one invoke message per call and settles it by its id", async () => {
    const bridge = await loadBridge();
    expect(bridge.insideShell).toBe(true);
    const first = bridge.invoke("app_config");
    const second = bridge.invoke("agent_pair", { code: "7K3M-Q9TB", captchaToken: "t" });
    expect(posted).toEqual([
      { kind: "invoke", id: 1, cmd: "app_config", args: {} },
      { kind: "invoke", id: 2, cmd: "agent_pair", args: { code: "7K3M-Q9TB", captchaToken: "t" } },
    ]);
    const engineError = '{"code":"engine","errorCode":"","key":"network","message":"","retryAfter":0,"status":0}';
    reply({ kind: "reply", id: 2, ok: false, error: engineError });
    reply({ kind: "reply", id: 1, ok: true, value: { version: "1.0.1" } });
    await expect(first).resolves.toEqual({ version: "1.0.1" });
    await expect(second).rejects.toBe(engineError);
  });

  it("subscribes through the event service and hands events to the handler until unlistened", async () => {
    const bridge = await loadBridge();
    const seen: unknown[] = [];
    const subscribing = bridge.listen("agent", (event) => seen.push(event.payload));
    expect(posted[0]).toEqual({
      kind: "invoke",
      id: 2,
      cmd: "plugin:event|listen",
      args: { event: "agent", target: { kind: "Any" }, handler: 1 },
    });
    reply({ kind: "reply", id: 2, ok: true, value: 41 });
    const unlisten = await subscribing;
    reply({ kind: "event", handler: 1, event: "agent", eventId: 41, payload: { phase: "main" } });
    expect(seen).toEqual([{ phase: "main" }]);

    const stopping = unlisten();
    expect(posted[1]).toMatchObject({ cmd: "plugin:event|unlisten", args: { event: "agent", eventId: 41 } });
    reply({ kind: "reply", id: 3, ok: true, value: null });
    await stopping;
    reply({ kind: "event", handler: 1, event: "agent", eventId: 41, payload: { phase: "pairing" } });
    expect(seen).toHaveLength(1);
  });

  it("ignores texts that are not JSON and replies for unknown calls", async () => {
    const bridge = await loadBridge();
    const call = bridge.invoke("agent_state");
    shell.__KESTROVA_RECEIVE__?.("not json");
    reply({ kind: "reply", id: 99, ok: true, value: 1 });
    reply({ kind: "reply", id: 1, ok: true, value: "view" });
    await expect(call).resolves.toBe("view");
  });

  it("starts window dragging from a marked element but not from its controls", async () => {
    const bridge = await loadBridge();
    const stop = bridge.installDragRegions(window);
    const region = document.createElement("div");
    region.setAttribute(bridge.DRAG_REGION_ATTRIBUTE, "");
    const button = document.createElement("button");
    region.append(button);
    document.body.append(region);
    button.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1 }));
    region.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1 }));
    region.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 2 }));
    expect(posted.map((message) => message.cmd)).toEqual([
      "plugin:window|start_dragging",
      "plugin:window|internal_toggle_maximize",
    ]);
    stop();
    region.remove();
  });
});

describe("bridge outside the shell", () => {
  it("answers agent commands from the preview and refuses the rest", async () => {
    const bridge = await loadBridge();
    expect(bridge.insideShell).toBe(false);
    await expect(bridge.invoke("agent_state")).resolves.toMatchObject({ phase: "main", platform: "MACOS" });
    await expect(bridge.invoke("captcha_open", { url: "x" })).rejects.toThrow("not available in preview");
  });
});
