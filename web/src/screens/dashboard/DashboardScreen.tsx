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
  // Each card gets only its parts of the view and draws again only when one of them changed.
  const update = useAgent((view) => view.update);
  const level = useAgent((view) => view.level);
  const output = useAgent((view) => view.output);
  const instantDb = useAgent((view) => view.instantDb);
  const posture = useAgent((view) => view.posture);
  const platform = useAgent((view) => view.platform);
  const summary = useAgent((view) => view.summary);
  const localWeekDosePct = useAgent((view) => view.localWeekDosePct);
  return (
    <div data-screen="dashboard" className="flex flex-col gap-3 px-5 pb-5">
      {update !== null ? <SoftUpdateBanner status={update} /> : null}
      <LevelCard level={level} output={output} instantDb={instantDb} />
      <PostureCard posture={posture} platform={platform} />
      <UsageTiles summary={summary} localWeekDosePct={localWeekDosePct} />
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
