// The page's own settings: five keys that survive a restart. Inside the shell they live in
// the settings file "settings.json" of the shell's store, outside it in local storage.
// Every change is kept in memory at once and then written.

import { useSyncExternalStore } from "react";
import { insideShell } from "./bridge";
import type { ShellStore } from "./services/store";

export interface Settings {
  sendDiagnostics: boolean;
  appearance: string;
  language: string | null;
  postureNudges: boolean;
  updateDismissed: number;
}

export type SettingKey = keyof Settings;

export const settingDefaults: Readonly<Settings> = {
  sendDiagnostics: true,
  appearance: "system",
  language: null,
  postureNudges: true,
  updateDismissed: 0,
};

const SETTING_KEYS = Object.keys(settingDefaults) as SettingKey[];

/** Where the settings are read from and written to. */
export interface SettingsBackend {
  entries(): Promise<Array<[string, unknown]>>;
  set(key: string, value: unknown): Promise<void>;
}

/** Local storage: one item per key, "kestrova." + key, holding the value's JSON text. */
export class LocalSettingsBackend implements SettingsBackend {
  readonly prefix = "kestrova.";

  async entries(): Promise<Array<[string, unknown]>> {
    const found: Array<[string, unknown]> = [];
    try {
      for (let i = 0; i < localStorage.length; i += 1) {
        const name = localStorage.key(i);
        if (name === null || !name.startsWith(this.prefix)) continue;
        const text = localStorage.getItem(name);
        found.push([name.slice(this.prefix.length), text === null ? null : JSON.parse(text)]);
      }
    } catch {
      // A broken item ends the reading; what was read so far counts.
    }
    return found;
  }

  async set(key: string, value: unknown): Promise<void> {
    try {
      localStorage.setItem(this.prefix + key, JSON.stringify(value));
    } catch {
      // The value stays in memory for this page's life.
    }
  }
}

/** The shell's settings file, opened once when the page loads. */
export class ShellSettingsBackend implements SettingsBackend {
  private readonly store: Promise<ShellStore>;

  constructor() {
    this.store = import("./services/store").then((m) => m.loadStore("settings.json", { autoSave: false, defaults: {} }));
    this.store.catch(() => {});
  }

  async entries(): Promise<Array<[string, unknown]>> {
    return (await this.store).entries();
  }

  async set(key: string, value: unknown): Promise<void> {
    const store = await this.store;
    await store.set(key, value);
    await store.save();
  }
}

let backend: SettingsBackend | undefined;

function activeBackend(): SettingsBackend {
  backend ??= insideShell ? new ShellSettingsBackend() : new LocalSettingsBackend();
  return backend;
}

/** Replaces the backend (tests). */
export function setSettingsBackend(next: SettingsBackend): void {
  backend = next;
}

if (insideShell) activeBackend();

let current: Settings = { ...settingDefaults };
const listeners = new Set<() => void>();

/**
 * Whether a stored value may stand for `key`: it must be stored (not undefined) and have
 * the default's type; for `language`, whose default is null, null or a text.
 */
export function acceptsSetting(key: SettingKey, stored: unknown): boolean {
  if (stored === undefined) return false;
  const fallback = settingDefaults[key];
  if (fallback === null) return stored === null || typeof stored === "string";
  return typeof stored === typeof fallback;
}

/** Reads the stored settings over the defaults; a failed read leaves the defaults. */
export async function loadSettings(): Promise<Settings> {
  let entries: Array<[string, unknown]> = [];
  try {
    entries = await activeBackend().entries();
  } catch {
    entries = [];
  }
  const stored = new Map(entries);
  const next: Settings = { ...settingDefaults };
  for (const key of SETTING_KEYS) {
    const value = stored.get(key);
    if (acceptsSetting(key, value)) (next as unknown as Record<string, unknown>)[key] = value;
  }
  current = next;
  return current;
}

/** The settings in force (not a copy: callers do not change it). */
export function getSettings(): Settings {
  return current;
}

/**
 * Sets one key: the new record is in force and every listener has run before the value is
 * written. Rejects when the settings file cannot be written; the value stays in memory.
 */
export async function setSetting<K extends SettingKey>(key: K, value: Settings[K]): Promise<void> {
  current = { ...current, [key]: value };
  for (const listener of [...listeners]) listener();
  await activeBackend().set(key, value);
}

/** Calls `listener` after every `setSetting`; returns its removal. */
export function subscribeSettings(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The screens' hook: one setting's value; renders again only when that value changes. */
export function useSetting<K extends SettingKey>(key: K): Settings[K] {
  return useSyncExternalStore(subscribeSettings, () => current[key]);
}
