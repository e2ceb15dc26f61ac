import { lazyRouteComponent, Outlet, useRouterState } from "@tanstack/react-router";
import { memo, Suspense } from "react";
import { useAgent } from "../shell/agent";
import { choosePanel, type PanelContent } from "./panel";
import { ScreenBoundary } from "./ScreenFailure";

// Each phase screen is a module of its own, as the routes' screens are: a paired computer,
// which shows the dashboard first, loads them only after its first screen is drawn.
const phaseScreens = {
  pairing: lazyRouteComponent(() => import("../screens/pairing/PairingScreen"), "PairingScreen"),
  acceptance: lazyRouteComponent(() => import("../screens/AcceptanceScreen"), "AcceptanceScreen"),
  consent: lazyRouteComponent(() => import("../screens/ConsentScreen"), "ConsentScreen"),
};

type PhaseScreen = keyof typeof phaseScreens;

function isPhaseScreen(content: PanelContent): content is PhaseScreen {
  return content in phaseScreens;
}

/** Loads the module of each phase screen among `contents`; other contents are left alone. */
export async function preloadPhaseScreens(contents: readonly PanelContent[]): Promise<void> {
  await Promise.all(contents.filter(isPhaseScreen).map((content) => phaseScreens[content].preload?.()));
}

/** Every phase screen. */
export const PHASE_SCREENS: readonly PanelContent[] = Object.keys(phaseScreens) as PhaseScreen[];

// Draws again only when what fills the panel changes; the screens read their own parts.
const Screen = memo(function Screen() {
  const pathname = useRouterState({ select: (state) => state.location.pathname });
  const content = useAgent((view) => choosePanel(pathname, view));
  if (!isPhaseScreen(content)) return <Outlet />;
  const Shown = phaseScreens[content];
  return (
    <Suspense fallback={null}>
      <Shown />
    </Suspense>
  );
});

/**
 * The screen for the route and the phase: a phase screen, or the route's own screen. A
 * screen that fails to draw shows the page's failure notice until the next agent view.
 */
export function ScreenSwitch() {
  return (
    <ScreenBoundary>
      <Screen />
    </ScreenBoundary>
  );
}
