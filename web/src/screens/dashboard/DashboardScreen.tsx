import { SoftUpdateBanner } from "../../layout/update";
import { useAgent } from "../../shell/agent";
import { useTranslate } from "../../i18n/LanguageProvider";

/** The panel's main screen. */
function DashboardScreen() {
  const t = useTranslate();
  const view = useAgent();
  return (
    <div data-screen="dashboard" className="flex flex-col gap-3 px-5 pb-5">
      {view.update !== null ? <SoftUpdateBanner status={view.update} /> : null}
      <p className="text-center text-sm text-ink-3">{t("disclaimer")}</p>
    </div>
  );
}

export const component = DashboardScreen;
