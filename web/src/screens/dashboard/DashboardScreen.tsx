import { useTranslate } from "../../i18n/LanguageProvider";
import { SoftUpdateBanner } from "../../layout/update";
import { useAgent } from "../../shell/agent";
import { openLink, websiteAddress } from "../../shell/links";
import { LevelCard } from "./LevelCard";
import { PostureCard } from "./PostureCard";
import { UsageTiles } from "./UsageTiles";

/** The panel's main screen: level, posture, today's time and the weekly quota. */
function DashboardScreen() {
  const t = useTranslate();
  const view = useAgent();
  return (
    <div data-screen="dashboard" className="flex flex-col gap-3 px-5 pb-5">
      {view.update !== null ? <SoftUpdateBanner status={view.update} /> : null}
      <LevelCard view={view} />
      <PostureCard posture={view.posture} platform={view.platform} />
      <UsageTiles view={view} />
      <p className="text-center text-sm text-ink-3">
        {t("disclaimer")}{" "}
        <button type="button" className="font-semibold text-ink-2 underline-offset-2 hover:underline" onClick={() => void openLink(websiteAddress())}>
          {t("websiteLink")}
        </button>
      </p>
    </div>
  );
}

export const component = DashboardScreen;
