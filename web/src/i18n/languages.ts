// The page's eight languages, the choice among them and the loading of their tables.
// English is part of the main script and the fallback of every other language; the seven
// others are modules of their own, loaded the first time they are needed.

import englishTable from "../../messages/en.json";
import { getSettings } from "../shell/settings";

/**
 * A message table. The built page holds each message compiled (see vite.config.ts): a text
 * without arguments or tags stays a string, any other is use-intl's compiled form.
 */
export type Messages = Record<string, string>;

export interface Language {
  code: string;
  name: string;
  locale: string;
}

export const languages: readonly Language[] = [
  { code: "en", name: "English", locale: "en-US" },
  { code: "es", name: "Español", locale: "es-ES" },
  { code: "fr", name: "Français", locale: "fr-FR" },
  { code: "de", name: "Deutsch", locale: "de-DE" },
  { code: "it", name: "Italiano", locale: "it-IT" },
  { code: "pt", name: "Português", locale: "pt-BR" },
  { code: "tr", name: "Türkçe", locale: "tr-TR" },
  { code: "ja", name: "日本語", locale: "ja-JP" },
];

export const englishMessages: Messages = englishTable;

const translations: Record<string, () => Promise<{ default: Messages }>> = {
  de: () => import("../../messages/de.json"),
  es: () => import("../../messages/es.json"),
  fr: () => import("../../messages/fr.json"),
  it: () => import("../../messages/it.json"),
  ja: () => import("../../messages/ja.json"),
  pt: () => import("../../messages/pt.json"),
  tr: () => import("../../messages/tr.json"),
};

function isLanguageCode(code: string): boolean {
  return languages.some((language) => language.code === code);
}

/** The locale tag of a language code (English's for an unknown code). */
export function localeOf(code: string): string {
  return languages.find((language) => language.code === code)?.locale ?? "en-US";
}

/** The first of `tags` whose first two letters name one of the eight languages, else "en". */
export function detectSystemLanguage(tags: readonly string[] = navigator.languages ?? []): string {
  for (const tag of tags) {
    const code = tag.slice(0, 2).toLowerCase();
    if (isLanguageCode(code)) return code;
  }
  return "en";
}

/**
 * The language the page shows: the `language` setting, or the system's when it is null.
 * A stored text that names none of the eight languages counts as unset.
 */
export function currentLanguage(): string {
  const chosen = getSettings().language;
  return chosen !== null && isLanguageCode(chosen) ? chosen : detectSystemLanguage();
}

const loaded = new Map<string, Promise<Messages>>();
const ready = new Map<string, Messages>([["en", englishMessages]]);

/** The table of a language when it has loaded already, else none. */
export function loadedMessages(code: string): Messages | undefined {
  return ready.get(code);
}

/**
 * The table of a language: its translation laid over English; English for "en". (The build
 * has put phrase breaks into the tables of the languages that need them.)
 */
export function loadMessages(code: string): Promise<Messages> {
  const load = translations[code];
  if (!load) return Promise.resolve(englishMessages);
  let table = loaded.get(code);
  if (!table) {
    table = load().then((module) => {
      const messages = { ...englishMessages, ...module.default };
      ready.set(code, messages);
      return messages;
    });
    table.catch(() => loaded.delete(code));
    loaded.set(code, table);
  }
  return table;
}
