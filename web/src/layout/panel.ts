// What fills the panel, decided from the route and the agent view.

import type { AgentView } from "../shell/view";

export type PanelContent = "forceUpdate" | "settings" | "pairing" | "acceptance" | "consent" | "route";

export const SETTINGS_PATH = "/settings";

/** Whether the view's update notice requires an update before anything else. */
export function isForcedUpdate(view: AgentView): boolean {
  return view.update !== null && view.update.update === "force";
}

/**
 * The forced-update view takes the whole panel; otherwise settings win over the phase
 * screens (so they stay reachable before pairing), then pairing, acceptance and consent,
 * and in phase "main" the route's own screen.
 */
export function choosePanel(pathname: string, view: AgentView): PanelContent {
  if (isForcedUpdate(view)) return "forceUpdate";
  if (pathname === SETTINGS_PATH) return "settings";
  if (view.phase === "pairing" || view.phase === "acceptance" || view.phase === "consent") return view.phase;
  return "route";
}

/** Whether the reconnect banner shows: a recorded service error while paired and offline. */
export function showsReconnect(view: AgentView): boolean {
  return view.error !== null && (view.error.status ?? 0) !== 0 && view.paired && !view.socket;
}
