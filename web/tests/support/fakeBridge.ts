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
  waiting: [] as Array<{ name: string; resolve(call: Call): void }>,
  reset() {
    this.inside = true;
    this.calls = [];
    this.listeners = new Map();
    this.answer = () => null;
    this.waiting = [];
  },
  names(): string[] {
    return this.calls.map((call) => call.name);
  },
  record(call: Call) {
    this.calls.push(call);
    const woken = this.waiting.filter((waiter) => waiter.name === call.name);
    this.waiting = this.waiting.filter((waiter) => waiter.name !== call.name);
    for (const waiter of woken) waiter.resolve(call);
  },
  /**
   * The first call of `name`: at once when one was made, else when it is made. For calls
   * that run after real work (a module loaded on first use), where no number of turns of the
   * promise queue is certain to be enough.
   */
  called(name: string): Promise<Call> {
    const made = this.calls.find((call) => call.name === name);
    if (made) return Promise.resolve(made);
    return new Promise((resolve) => this.waiting.push({ name, resolve }));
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
      fake.record({ name, args });
      return fake.answer(name, args);
    },
    async listen(event: string, handler: Handler) {
      fake.record({ name: "listen", args: { event } });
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
