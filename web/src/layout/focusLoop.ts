// The keyboard focus goes round the panel: Tab on the last control goes to the first, and
// Shift+Tab on the first to the last. The page is the panel's whole window, so a Tab past its
// last control would otherwise leave the focus nowhere, a stop where nothing is focused.
// Dialogs and lists keep the focus inside themselves; the loop leaves their keys alone.

import { useEffect } from "react";

const FOCUSABLE = 'a[href], button, input, select, textarea, iframe, [tabindex], [contenteditable="true"]';

/** The controls Tab stops at, in the order it visits them (document order). */
export function tabStops(root: ParentNode = document): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((element) => {
    if (element.tabIndex < 0 || element.matches(":disabled") || element.closest("[inert]")) return false;
    if (element instanceof HTMLInputElement && element.type === "hidden") return false;
    return element.getClientRects().length > 0 && getComputedStyle(element).visibility !== "hidden";
  });
}

function wrapTab(event: KeyboardEvent): void {
  if (event.key !== "Tab" || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
  const stops = tabStops();
  if (stops.length === 0) return;
  const [first, last] = [stops[0], stops[stops.length - 1]];
  const from = document.activeElement;
  const to = event.shiftKey ? (from === first ? last : null) : from === last ? first : null;
  if (to === null) return;
  event.preventDefault();
  to.focus();
}

/** Keeps the keyboard focus going round the page's controls while the page is shown. */
export function useFocusLoop(): void {
  useEffect(() => {
    document.addEventListener("keydown", wrapTab);
    return () => document.removeEventListener("keydown", wrapTab);
  }, []);
}
