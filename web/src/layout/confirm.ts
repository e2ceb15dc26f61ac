// The page's one confirmation dialog. A screen asks with `askConfirm` and learns whether
// the user pressed the confirming button; `ConfirmHost` shows the request.

import { useSyncExternalStore } from "react";
import type { Translator } from "../i18n/translator";

export interface ConfirmRequest {
  title: string;
  /** Line breaks are shown as line breaks. */
  body: string;
  action: string;
  cancel: string;
  danger: boolean;
}

interface Pending {
  request: ConfirmRequest;
  resolve(answer: boolean): void;
}

let pending: Pending | null = null;
let last: ConfirmRequest | null = null;
let snapshot: { open: boolean; request: ConfirmRequest | null } = { open: false, request: null };
const listeners = new Set<() => void>();

function notify(): void {
  snapshot = { open: pending !== null, request: last };
  for (const listener of [...listeners]) listener();
}

/** Answers the pending request (true only for the confirming button); no-op when none. */
export function settleConfirm(answer: boolean): void {
  if (pending === null) return;
  const settled = pending;
  pending = null;
  notify();
  settled.resolve(answer);
}

/**
 * Opens the dialog with `request`; resolves true only when the user confirms. A request
 * still pending is answered false first.
 */
export function askConfirm(request: ConfirmRequest): Promise<boolean> {
  settleConfirm(false);
  return new Promise((resolve) => {
    pending = { request, resolve };
    last = request;
    notify();
  });
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Whether the dialog is open, and the last request (kept while the dialog closes). */
export function useConfirmState(): { open: boolean; request: ConfirmRequest | null } {
  return useSyncExternalStore(subscribe, () => snapshot);
}

/** Asks before a destructive action: the texts of the three keys, "cancel", danger style. */
export function askDestructive(t: Translator, title: string, body: string, action: string): Promise<boolean> {
  return askConfirm({ title: t(title), body: t(body), action: t(action), cancel: t("cancel"), danger: true });
}
