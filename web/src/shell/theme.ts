// Light or dark: the `appearance` setting, or the system's colour scheme when it is
// "system". The colours key on the root element's `data-theme` attribute.

import { getSettings } from "./settings";

const DARK_QUERY = "(prefers-color-scheme: dark)";

/** The theme for an appearance; any text but "dark" and "system" gives light. */
export function themeFor(appearance: string, systemDark: boolean): "dark" | "light" {
  return appearance === "dark" || (appearance === "system" && systemDark) ? "dark" : "light";
}

/** Sets `data-theme` on the root element from the setting and the system's scheme. */
export function applyTheme(): void {
  const systemDark = window.matchMedia(DARK_QUERY).matches;
  document.documentElement.dataset.theme = themeFor(getSettings().appearance, systemDark);
}

/** Applies the theme now and on every change of the system's scheme; returns the removal. */
export function followSystemTheme(): () => void {
  applyTheme();
  const query = window.matchMedia(DARK_QUERY);
  const onChange = () => applyTheme();
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}
