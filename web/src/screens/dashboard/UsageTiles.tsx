import { memo } from "react";
import { useLocale } from "use-intl";
import { useTranslate } from "../../i18n/LanguageProvider";
import type { AgentView } from "../../shell/view";
import { Card } from "../../ui/Card";
import { ProgressBar } from "../../ui/ProgressBar";
import { formatDuration, usage } from "./format";

/** The weekly share in the locale's percent style, from a percentage. */
export function formatPercent(percent: number, locale: string): string {
  return new Intl.NumberFormat(locale, { style: "percent", maximumFractionDigits: 0 }).format(Math.round(percent) / 100);
}

/**
 * Today's listening time against the daily limit, and the weekly quota. The two tiles share
 * their rows (caption, value, bar, line), so their values stay side by side when one
 * caption takes two lines.
 */
export const UsageTiles = memo(function UsageTiles({ summary, localWeekDosePct }: Pick<AgentView, "summary" | "localWeekDosePct">) {
  const t = useTranslate();
  const locale = useLocale();
  const { listened, limit, left, weekly } = usage(summary, localWeekDosePct);
  return (
    <div className="grid grid-cols-2 gap-x-3 gap-y-2">
      <Card data-tile="today" className="row-span-4 grid grid-rows-subgrid p-4">
        <div className="text-xs font-semibold text-ink-3">{t("today")}</div>
        <div data-tile-value="" className="text-lg font-bold text-ink tabular-nums">
          {listened !== null ? formatDuration(listened, locale) : "—"}
        </div>
        {limit > 0 && listened !== null ? (
          <>
            <ProgressBar value={Math.min(1, listened / limit)} tone={left < 0 ? "sun" : "accent"} label={t("today")} />
            {left < 0 ? (
              <div className="text-xs font-semibold text-danger">{t("timeOver", { time: formatDuration(-left, locale) })}</div>
            ) : (
              <div className="text-xs text-ink-3">{t("timeLeft", { time: formatDuration(left, locale) })}</div>
            )}
          </>
        ) : null}
      </Card>
      <Card data-tile="week" className="row-span-4 grid grid-rows-subgrid p-4">
        <div className="text-xs font-semibold text-ink-3">{t("weeklyQuota")}</div>
        <div data-tile-value="" className="text-lg font-bold text-ink tabular-nums">
          {weekly !== null ? formatPercent(weekly, locale) : "—"}
        </div>
        {weekly !== null ? (
          <ProgressBar value={Math.min(1, weekly / 100)} tone={weekly >= 100 ? "sun" : "accent"} label={t("weeklyQuota")} />
        ) : null}
      </Card>
    </div>
  );
});
