// Provides the translator and formatter of the page's language to every screen. The
// language follows the `language` setting and, while it is unset, the system's languages;
// a new language takes over once its table has loaded.

import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { IntlProvider, useFormatter as useIntlFormatter, useTranslations } from "use-intl";
import { subscribeSettings } from "../shell/settings";
import { currentLanguage, englishMessages, loadedMessages, loadMessages, localeOf, type Messages } from "./languages";
import type { Translator } from "./translator";

function subscribeLanguage(listener: () => void): () => void {
  const unsubscribe = subscribeSettings(listener);
  window.addEventListener("languagechange", listener);
  return () => {
    unsubscribe();
    window.removeEventListener("languagechange", listener);
  };
}

/** The screens' hook for the effective language code; renders again when it changes. */
export function useCurrentLanguage(): string {
  return useSyncExternalStore(subscribeLanguage, currentLanguage);
}

interface Table {
  code: string;
  messages: Messages;
}

const systemTimeZone = Intl.DateTimeFormat().resolvedOptions().timeZone;

function ignoreError(): void {}

/** A text that cannot be shown falls back to its English text when that is plain, else the key. */
function englishFallback({ key }: { key: string }): string {
  const english: unknown = englishMessages[key];
  return typeof english === "string" ? english : key;
}

export function LanguageProvider({ children }: { children: ReactNode }) {
  const wanted = useCurrentLanguage();
  const [table, setTable] = useState<Table | null>(() => {
    const messages = loadedMessages(wanted);
    return messages ? { code: wanted, messages } : null;
  });

  useEffect(() => {
    document.documentElement.lang = localeOf(wanted);
    if (table?.code === wanted) return;
    let current = true;
    loadMessages(wanted).then((messages) => {
      if (current) setTable({ code: wanted, messages });
    });
    return () => {
      current = false;
    };
  }, [wanted, table?.code]);

  if (table === null) return null;
  return (
    <IntlProvider
      locale={localeOf(table.code)}
      messages={table.messages}
      timeZone={systemTimeZone}
      onError={ignoreError}
      getMessageFallback={englishFallback}
    >
      {children}
    </IntlProvider>
  );
}

/** The translator of the language in force. */
export function useTranslate(): Translator {
  return useTranslations() as unknown as Translator;
}

/** Number, list and date formatting in the locale of the language in force. */
export const useFormatter = useIntlFormatter;
