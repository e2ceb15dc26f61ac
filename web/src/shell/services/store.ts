// The shell's settings-store service: one JSON file of key-value pairs, opened by name.

import { invoke } from "../bridge";

export interface StoreOptions {
  autoSave: boolean;
  defaults: Record<string, unknown>;
}

/** One open settings file, addressed by the resource id the shell gave it. */
export class ShellStore {
  constructor(readonly rid: number) {}

  /** Every [key, value] pair in the file. */
  entries(): Promise<Array<[string, unknown]>> {
    return invoke("plugin:store|entries", { rid: this.rid });
  }

  /** Sets one key in memory; `save` writes the file. */
  async set(key: string, value: unknown): Promise<void> {
    await invoke("plugin:store|set", { rid: this.rid, key, value });
  }

  async save(): Promise<void> {
    await invoke("plugin:store|save", { rid: this.rid });
  }
}

/** Opens the settings file `path` with the given options. */
export async function loadStore(path: string, options: StoreOptions): Promise<ShellStore> {
  return new ShellStore(await invoke<number>("plugin:store|load", { path, options }));
}
