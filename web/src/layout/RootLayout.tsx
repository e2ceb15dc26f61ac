import { useAgent } from "../shell/agent";
import { ConfirmHost } from "./ConfirmHost";
import { useLanguageReport, useNotifications, useThemeDuty, useVisibilityReports } from "./duties";
import { useFocusLoop } from "./focusLoop";
import { Header } from "./Header";
import { MainArea } from "./MainArea";
import { isForcedUpdate } from "./panel";
import { ScreenSwitch } from "./ScreenSwitch";
import { ForceUpdateView } from "./update";

/** The root route: the forced-update view alone, or header, scrolling screen and dialog. */
export function RootLayout() {
  useThemeDuty();
  useLanguageReport();
  useVisibilityReports();
  useNotifications();
  useFocusLoop();
  const view = useAgent();
  if (isForcedUpdate(view) && view.update !== null) return <ForceUpdateView status={view.update} />;
  return (
    <div className="flex h-full flex-col bg-window">
      <Header />
      <MainArea>
        <ScreenSwitch />
      </MainArea>
      <ConfirmHost />
    </div>
  );
}
