// The lasting duties of the root layout: theme, language report, visibility reports and
// notifications. Each runs only inside the shell where it talks to the native side.

import { useEffect } from "react";
import { useCurrentLanguage, useTranslate } from "../i18n/LanguageProvider";
import { agentVisible } from "../shell/agent";
import { insideShell, invoke, listen } from "../shell/bridge";
import { showNotification, type NotificationRequest } from "../shell/notifications";
import { useSetting } from "../shell/settings";
import { applyTheme, followSystemTheme } from "../shell/theme";

/** Follows the system's colour scheme, and the `appearance` setting on every change. */
export function useThemeDuty(): void {
  const appearance = useSetting("appearance");
  useEffect(() => followSystemTheme(), []);
  useEffect(() => applyTheme(), [appearance]);
}

/** Tells the native side the page's language and the system's time zone. */
export function useLanguageReport(): void {
  const language = useCurrentLanguage();
  useEffect(() => {
    if (!insideShell) return;
    const timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    invoke("connect_hello", { language, timeZone }).catch(() => {});
  }, [language]);
}

/** Whether the panel counts as visible: a visible document that has the focus. */
export function panelVisible(): boolean {
  return document.visibilityState === "visible" && document.hasFocus();
}

/** Reports the panel's visibility now and on every focus, blur and visibility change. */
export function useVisibilityReports(): void {
  useEffect(() => {
    const report = () => void agentVisible(panelVisible());
    report();
    window.addEventListener("focus", report);
    window.addEventListener("blur", report);
    document.addEventListener("visibilitychange", report);
    return () => {
      window.removeEventListener("focus", report);
      window.removeEventListener("blur", report);
      document.removeEventListener("visibilitychange", report);
    };
  }, []);
}

/** Shows a system notification for every "notify" event, in the current language. */
export function useNotifications(): void {
  const t = useTranslate();
  useEffect(() => {
    if (!insideShell) return;
    let unlisten: (() => Promise<void>) | undefined;
    let gone = false;
    listen<NotificationRequest>("notify", (event) => {
      showNotification(t, event.payload).catch(() => {});
    }).then(
      (stop) => {
        if (gone) void stop().catch(() => {});
        else unlisten = stop;
      },
      () => {},
    );
    return () => {
      gone = true;
      unlisten?.().catch(() => {});
    };
  }, [t]);
}
