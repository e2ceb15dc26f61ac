import { Outlet, useRouterState } from "@tanstack/react-router";
import { AcceptanceScreen } from "../screens/AcceptanceScreen";
import { ConsentScreen } from "../screens/ConsentScreen";
import { PairingScreen } from "../screens/pairing/PairingScreen";
import { useAgent } from "../shell/agent";
import { choosePanel } from "./panel";
import { ScreenBoundary } from "./ScreenFailure";

function Screen() {
  const view = useAgent();
  const pathname = useRouterState({ select: (state) => state.location.pathname });
  switch (choosePanel(pathname, view)) {
    case "pairing":
      return <PairingScreen />;
    case "acceptance":
      return <AcceptanceScreen />;
    case "consent":
      return <ConsentScreen />;
    default:
      return <Outlet />;
  }
}

/**
 * The screen for the route and the phase: a phase screen, or the route's own screen. A
 * screen that fails to draw shows the page's failure notice until the next agent view.
 */
export function ScreenSwitch() {
  const view = useAgent();
  return (
    <ScreenBoundary resetKey={view}>
      <Screen />
    </ScreenBoundary>
  );
}
