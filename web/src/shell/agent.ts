// The agent view store and the agent commands. `loadAgent` reads the first view and keeps
// the store current with the event "agent"; every command reply replaces the view too, and
// whichever arrives last is what the screens show.
//
// A new view keeps the parts of the old one that it did not change (the same objects), so a
// screen that reads a part through `useAgent(select)` draws again only when that part changed.
// While the page is hidden a view is only kept: it is read and shown once the page shows.

import { useSyncExternalStore } from "react";
import { toEngineFailure } from "../errors";
import { insideShell, invoke, listen } from "./bridge";
import { keepUnchanged, readView, type AgentView } from "./view";

let view: AgentView | undefined;
// A view received while the page was hidden, not read yet.
let held: { value: unknown } | null = null;
// Rises with every view received, equal or not: what the screens' failure notices reset on.
let received = 0;
const listeners: Array<() => void> = [];

function subscribe(listener: () => void): () => void {
  listeners.push(listener);
  return () => {
    const at = listeners.indexOf(listener);
    if (at >= 0) listeners.splice(at, 1);
  };
}

function tellListeners(): void {
  for (const listener of [...listeners]) listener();
}

function pageHidden(): boolean {
  return document.visibilityState === "hidden";
}

// Reads the held view into the store; the caller tells the listeners.
function readHeld(): void {
  if (held === null) return;
  const next = readView(held.value);
  held = null;
  view = view === undefined ? next : keepUnchanged(view, next);
}

// Whether views arrived while the page was hidden that the listeners were not told of.
let untold = false;

function onVisibilityChange(): void {
  if (pageHidden() || !untold) return;
  untold = false;
  readHeld();
  tellListeners();
}

document.addEventListener("visibilitychange", onVisibilityChange);

/** The current view; throws "loadAgent first" before the first one was stored. */
export function getAgentView(): AgentView {
  readHeld();
  if (view === undefined) throw new Error("loadAgent first");
  return view;
}

/**
 * Stores a new view whole (read into the page's kinds, so that an unexpected value in it
 * cannot stop a screen) and tells every listener at once, in registration order. While the
 * page is hidden the view is only kept, and the listeners are told once it shows.
 */
export function setAgentView(next: unknown): void {
  received += 1;
  held = { value: next };
  if (pageHidden()) {
    untold = true;
    return;
  }
  readHeld();
  tellListeners();
}

/**
 * The screens' hook: the current view, or the part of it that `select` picks; renders again
 * whenever that changes. A part the new view did not change is the same object as before, so
 * `select` answers a part of the view or a plain value, never an object it makes.
 */
export function useAgent(): AgentView;
export function useAgent<T>(select: (view: AgentView) => T): T;
export function useAgent<T>(select?: (view: AgentView) => T): T | AgentView {
  return useSyncExternalStore<T | AgentView>(subscribe, select ? () => select(getAgentView()) : getAgentView);
}

/** A number that rises with every view received, also one equal to the last. */
export function useViewsReceived(): number {
  return useSyncExternalStore(subscribe, () => received);
}

/**
 * Reads the first view and keeps the store current. The subscription to "agent" is made
 * before `agent_state` is asked, so a view emitted while the call runs is not lost; a reply
 * that may be older than such an event is not stored: the state is asked once more instead,
 * and kept only when no event overtook that call either.
 */
export async function loadAgent(): Promise<void> {
  if (!insideShell) {
    setAgentView(await invoke("agent_state"));
    return;
  }
  let events = 0;
  await listen<unknown>("agent", (event) => {
    events += 1;
    setAgentView(event.payload);
  });
  for (let attempt = 0; attempt < 2; attempt += 1) {
    const before = events;
    const reply = await invoke("agent_state");
    if (events === before) {
      setAgentView(reply);
      return;
    }
  }
}

/**
 * Invokes one agent command; its reply becomes the view and is returned. A failure is
 * rethrown as an `EngineFailure` and leaves the view as it was.
 */
export async function agentCommand(name: string, args: Record<string, unknown> = {}): Promise<AgentView> {
  let reply: unknown;
  try {
    reply = await invoke(name, args);
  } catch (error) {
    throw toEngineFailure(error);
  }
  setAgentView(reply);
  return getAgentView();
}

/** Tells the native side whether the panel is visible; failures are ignored. */
export async function agentVisible(visible: boolean): Promise<void> {
  if (!insideShell) return;
  await invoke("agent_visible", { visible }).catch(() => {});
}

export const agentPair = (code: string, token: string) => agentCommand("agent_pair", { code, captchaToken: token });
export const agentHolder = () => agentCommand("agent_holder");
export const agentUnpair = () => agentCommand("agent_unpair");
export const agentConsent = () => agentCommand("agent_consent");
export const agentAccept = () => agentCommand("agent_accept");
export const agentWithdraw = () => agentCommand("agent_withdraw");
export const agentLoginItem = (on: boolean) => agentCommand("agent_login_item", { on });
export const agentPosture = (action: "allow" | "calibrate") => agentCommand("agent_posture", { action });
export const agentSync = () => agentCommand("agent_sync");
