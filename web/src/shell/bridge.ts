// The page's only road to the native side.
//
// Inside the desktop shell the shell sets the marker global `__KESTROVA_SHELL__` to true
// before the page runs and installs a script-message handler named "kestrova". The page
// posts one JSON text per command call and the shell answers by calling the global
// `__KESTROVA_RECEIVE__` with one JSON text per reply or event (web/BRIDGE.md has the
// shapes). `invoke` and `listen` are the two operations every other page module uses;
// the services (settings store, notifications, URL opener, window drag region) are
// commands with names of the form "plugin:<service>|<command>", so the shell can check
// each call by name.
//
// Outside the shell (an ordinary browser) the same operations answer from the preview's
// sample data, so every screen can be looked at without the native side.

/** An event as a listener receives it: its name, the subscription's id and the payload. */
export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

/** Removes the listener that `listen` registered. */
export type Unlisten = () => Promise<void>;

/** Replies and events as the shell sends them to `__KESTROVA_RECEIVE__`. */
type Incoming =
  | { kind: "reply"; id: number; ok: true; value: unknown }
  | { kind: "reply"; id: number; ok: false; error: unknown }
  | { kind: "event"; handler: number; event: string; eventId: number; payload: unknown };

interface ScriptMessageHandler {
  postMessage(text: string): void;
}

interface ShellGlobals {
  __KESTROVA_SHELL__?: unknown;
  __KESTROVA_RECEIVE__?: (text: string) => void;
  webkit?: { messageHandlers?: { kestrova?: ScriptMessageHandler } };
}

const shellGlobals = globalThis as unknown as ShellGlobals;

/** True when the page runs inside the desktop shell; fixed when the page loads. */
export const insideShell: boolean = shellGlobals.__KESTROVA_SHELL__ === true;

let nextId = 1;
const pendingCalls = new Map<number, { resolve(value: unknown): void; reject(error: unknown): void }>();
const eventHandlers = new Map<number, (event: ShellEvent) => void>();

function receive(text: string): void {
  let message: Incoming;
  try {
    message = JSON.parse(text) as Incoming;
  } catch {
    return;
  }
  if (message.kind === "reply") {
    const call = pendingCalls.get(message.id);
    if (!call) return;
    pendingCalls.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(message.error);
  } else if (message.kind === "event") {
    eventHandlers.get(message.handler)?.({
      event: message.event,
      id: message.eventId,
      payload: message.payload,
    });
  }
}

if (insideShell) shellGlobals.__KESTROVA_RECEIVE__ = receive;

/**
 * Calls one command of the native side with its named arguments. Resolves with the reply's
 * value; rejects with the native error value unchanged (for service work the JSON text of an
 * engine error). Outside the shell the preview answers.
 */
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  // The preview's sample data is a module of its own, which the shell's page never loads.
  if (!insideShell) return import("./preview").then(({ previewInvoke }) => previewInvoke(name, args) as Promise<T>);
  const handler = shellGlobals.webkit?.messageHandlers?.kestrova;
  if (!handler) return Promise.reject(new Error("The shell's message handler is missing."));
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pendingCalls.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      handler.postMessage(JSON.stringify({ kind: "invoke", id, cmd: name, args }));
    } catch (error) {
      pendingCalls.delete(id);
      reject(error);
    }
  });
}

/**
 * Subscribes `handler` to the event `name`, sent by the native side to the panel's page.
 * Resolves with the function that ends the subscription. Outside the shell nothing is ever
 * emitted, so the subscription stays silent.
 */
export async function listen<T>(name: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten> {
  const handlerId = nextId++;
  eventHandlers.set(handlerId, handler as (event: ShellEvent) => void);
  if (!insideShell) {
    return async () => {
      eventHandlers.delete(handlerId);
    };
  }
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event: name,
      target: { kind: "Any" },
      handler: handlerId,
    });
  } catch (error) {
    eventHandlers.delete(handlerId);
    throw error;
  }
  return async () => {
    eventHandlers.delete(handlerId);
    await invoke("plugin:event|unlisten", { event: name, eventId });
  };
}

/** The attribute that marks an element as the window's drag region. */
export const DRAG_REGION_ATTRIBUTE = "data-drag-region";

/**
 * Inside the shell: pressing the primary button on an element marked with
 * `DRAG_REGION_ATTRIBUTE` (not on a control inside it) starts moving the window, and a
 * double click toggles its maximised state. Returns the function that removes the rule.
 */
export function installDragRegions(target: Window = window): () => void {
  if (!insideShell) return () => {};
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0 || !isDragRegion(event.target)) return;
    event.preventDefault();
    const command = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(command).catch(() => {});
  };
  target.addEventListener("mousedown", onMouseDown);
  return () => target.removeEventListener("mousedown", onMouseDown);
}

function isDragRegion(target: EventTarget | null): boolean {
  return target instanceof Element && target.hasAttribute(DRAG_REGION_ATTRIBUTE);
}
