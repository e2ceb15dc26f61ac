// A recording stand-in for the shell bridge. Tests mock "src/shell/bridge" with
// `bridgeModule()`; every invoke is recorded and answered by `fake.answer`, and `emit`
// delivers an event to the listeners the page registered.

import type { ShellEvent } from "../../src/shell/bridge";

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

type Handler = (event: ShellEvent<unknown>) => void;

export const fake = {
  inside: true,
  calls: [] as Call[],
  listeners: new Map<string, Set<Handler>>(),
  answer: (_name: string, _args: Record<string, unknown>): unknown => null,
  reset() {
    this.inside = true;
    this.calls = [];
    this.listeners = new Map();
    this.answer = () => null;
  },
  names(): string[] {
    return this.calls.map((call) => call.name);
  },
  emit(event: string, payload: unknown) {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler({ event, id: 1, payload });
  },
};

export function bridgeModule() {
  return {
    get insideShell() {
      return fake.inside;
    },
    DRAG_REGION_ATTRIBUTE: "data-drag-region",
    installDragRegions: () => () => {},
    async invoke(name: string, args: Record<string, unknown> = {}) {
      fake.calls.push({ name, args });
      return fake.answer(name, args);
    },
    async listen(event: string, handler: Handler) {
      fake.calls.push({ name: "listen", args: { event } });
      const set = fake.listeners.get(event) ?? new Set<Handler>();
      set.add(handler);
      fake.listeners.set(event, set);
      return async () => {
        set.delete(handler);
      };
    },
  };
}

/** Lets pending promise callbacks run. */
export async function flush(times = 5): Promise<void> {
  for (let i = 0; i < times; i += 1) await Promise.resolve();
}
