import { Bluetooth, Headphones, Speaker } from "lucide-react";
import { memo } from "react";
import { useTranslate } from "../../i18n/LanguageProvider";
import type { AgentView } from "../../shell/view";
import { Card } from "../../ui/Card";
import { joinClasses } from "../../ui/joinClasses";
import { WithTooltip } from "../../ui/WithTooltip";
import {
  barCentre,
  barLight,
  DEFAULT_LIMIT_DB,
  limitPosition,
  METER_BARS,
  METER_CEILING_DB,
  METER_FLOOR_DB,
  meterColour,
  type Tone,
} from "./format";

const TONE_BACKGROUND: Record<Tone, string> = { success: "bg-success", warning: "bg-warning", danger: "bg-danger" };

const BADGES: Record<string, { look: string; key: string }> = {
  safe: { look: "bg-success-soft text-success", key: "levelSafe" },
  caution: { look: "bg-warning-soft text-warning", key: "levelCaution" },
  loud: { look: "bg-raised text-danger", key: "levelLoud" },
};

/** The route's icon: Bluetooth for wireless headphones, headphones for wired, else speaker. */
function RouteIcon({ output }: { output: AgentView["output"] }) {
  const props = { size: 15, className: "shrink-0 text-ink-3", "aria-hidden": true } as const;
  if (output?.headphones) {
    return output.route === "bluetooth" || output.route === "airpods" ? (
      <Bluetooth data-icon="bluetooth" {...props} />
    ) : (
      <Headphones data-icon="headphones" {...props} />
    );
  }
  return <Speaker data-icon="speaker" {...props} />;
}

/** The status line while no level is measured. */
export function levelStatusKey(output: AgentView["output"]): string {
  if (output?.headphones) return "quiet";
  if (output?.running) return "speaker";
  return "standby";
}

/** Half the estimate's range, halves rounded up. */
export function estimateSpread(low: number, high: number): number {
  return Math.round((high - low) / 2);
}

/**
 * The 24 bars from 40 to 100 dB, lit up to the level and the estimate's upper bound. A level
 * changes every second, so the bars change colour at once, without a transition.
 */
export const LevelMeter = memo(function LevelMeter({ level, limit }: { level: AgentView["level"]; limit: number }) {
  return (
    <div aria-hidden="true">
      <div className="flex h-12 items-end gap-[3px]">
        {Array.from({ length: METER_BARS }, (_, index) => {
          const centre = barCentre(index);
          const light = barLight(centre, level);
          return (
            <div
              key={index}
              data-bar={light}
              data-tone={light === "off" ? "off" : meterColour(centre, limit)}
              className={joinClasses(
                "flex-1 rounded-full",
                light === "off" ? "bg-inset" : TONE_BACKGROUND[meterColour(centre, limit)],
                light === "faded" ? "opacity-35" : false,
              )}
              style={{ height: `${28 + (index / (METER_BARS - 1)) * 72}%` }}
            />
          );
        })}
      </div>
      <div className="relative mt-1 h-4 text-2xs font-semibold text-ink-3 tabular-nums">
        <span className="absolute left-0">{METER_FLOOR_DB}</span>
        <span
          data-limit=""
          className="absolute -translate-x-1/2 whitespace-nowrap text-danger"
          style={{ left: `${limitPosition(limit) * 100}%` }}
        >
          ▲ {limit}
        </span>
        <span className="absolute right-0">{METER_CEILING_DB}</span>
      </div>
    </div>
  );
});

/** The current listening level, its meter and the audio output. */
export const LevelCard = memo(function LevelCard({ level, output, instantDb }: Pick<AgentView, "level" | "output" | "instantDb">) {
  const t = useTranslate();
  const badge = level ? (BADGES[level.level] ?? BADGES.safe) : null;
  const chipText = output?.headphones ? (output.name ?? output.model ?? "") : t("noHeadphones");
  const chip = (
    <span className="inline-flex max-w-full items-center gap-1.5 rounded-full bg-inset px-2.5 py-1 text-xs text-ink-2">
      <RouteIcon output={output} />
      <span className="truncate">{chipText}</span>
    </span>
  );
  return (
    <Card
      data-level={level?.level ?? "none"}
      className={joinClasses("flex flex-col gap-4 p-5 transition-colors duration-300", level?.level === "loud" ? "bg-danger-soft!" : false)}
    >
      <div className="flex items-start justify-between gap-3">
        <div aria-live="polite" className="flex items-baseline gap-1 tabular-nums">
          <span data-value="" className="text-[56px] leading-none font-extrabold text-ink">
            {level ? level.db : "—"}
          </span>
          {level ? <span className="text-lg font-bold text-ink-2">dB</span> : null}
        </div>
        {level && badge ? (
          <div className="flex flex-col items-end gap-1">
            <span data-badge="" className={joinClasses("rounded-full px-2.5 py-0.5 text-xs font-bold", badge.look)}>
              {t(badge.key)}
            </span>
            <span className="text-xs text-ink-3">
              {t("estimated")} ±{estimateSpread(level.low, level.high)}
            </span>
          </div>
        ) : null}
      </div>
      {level === null ? <p className="-mt-2 text-sm text-ink-2">{t(levelStatusKey(output))}</p> : null}
      <LevelMeter level={level} limit={instantDb ?? DEFAULT_LIMIT_DB} />
      <div className="min-w-0">{output?.name ? <WithTooltip label={output.name}>{chip}</WithTooltip> : chip}</div>
    </Card>
  );
});
