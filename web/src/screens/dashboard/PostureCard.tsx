import { memo } from "react";
import { useTranslate } from "../../i18n/LanguageProvider";
import { agentPosture } from "../../shell/agent";
import type { LivePosture } from "../../shell/view";
import { Button } from "../../ui/Button";
import { Card } from "../../ui/Card";
import { ProgressBar } from "../../ui/ProgressBar";
import { RingGauge } from "../../ui/RingGauge";
import { WithTooltip } from "../../ui/WithTooltip";
import { scoreColour } from "./format";

/** The score gauge's size and stroke. */
const GAUGE_SIZE = 60;
const GAUGE_STROKE = 6;

/** The line shown while posture is not being tracked. */
export function postureLineKey(posture: LivePosture): string {
  if (posture.status === "off") return "postureAuto";
  if (posture.status === "permission") return "posturePermission";
  if (posture.status === "capturing" && posture.restless === true) return "holdStill";
  return "postureCalibrate";
}

/** Title and hint while tracking: the grade when upright, else the state and its hint. */
export function postureTitleKeys(posture: LivePosture): { title: string; hint: string | null } {
  if (posture.state === "ok" && posture.band) return { title: `band_${posture.band}`, hint: null };
  if (posture.state === "ok") return { title: "state_ok", hint: null };
  return { title: `state_${posture.state}`, hint: `hint_${posture.state}` };
}

/** Whether posture is being measured: tracking, with a state. */
export function isTracking(posture: LivePosture): boolean {
  return posture.status === "tracking" && typeof posture.state === "string";
}

/**
 * The score the gauge shows: while tracking, and only while posture can be measured. The
 * score covers the last 30 seconds of measured posture and stands still while nothing can be
 * measured, so in that state it would show how the member sat before, not now.
 */
export function shownScore(posture: LivePosture): number | null {
  if (!isTracking(posture) || posture.state === "unmeasurable") return null;
  return typeof posture.score === "number" && Number.isFinite(posture.score) ? posture.score : null;
}

/** The live posture with its score and the calibration buttons; nothing without posture. */
export const PostureCard = memo(function PostureCard({ posture, platform }: { posture: LivePosture | null; platform: string }) {
  const t = useTranslate();
  if (platform === "WINDOWS" || posture === null) return null;
  const tracking = isTracking(posture);
  const titles = tracking ? postureTitleKeys(posture) : null;
  const score = shownScore(posture);
  const colour = score !== null ? `var(--dc-${scoreColour(score)})` : undefined;
  const send = (action: "allow" | "calibrate") => void agentPosture(action);

  return (
    <Card data-posture={posture.status} className="flex flex-col gap-3 p-5">
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0 flex-1">
          <div className="text-xs font-semibold text-ink-3">{t("postureTracking")}</div>
          {titles ? (
            <>
              <div className="text-2xl font-bold text-ink">{t(titles.title)}</div>
              {titles.hint ? <div className="text-sm text-ink-2">{t(titles.hint)}</div> : null}
            </>
          ) : (
            <p className="mt-1 text-sm text-ink-2">{t(postureLineKey(posture))}</p>
          )}
        </div>
        {score !== null ? (
          <WithTooltip label={t("postureScore")}>
            <div data-score={scoreColour(score)}>
              <RingGauge value={score / 100} size={GAUGE_SIZE} stroke={GAUGE_STROKE} color={colour}>
                <span className="text-lg font-extrabold tabular-nums" style={{ color: colour }}>
                  {score}
                </span>
              </RingGauge>
            </div>
          </WithTooltip>
        ) : null}
      </div>
      {posture.status === "capturing" ? (
        <ProgressBar value={posture.progress ?? 0} label={t("postureCalibrate")} instant />
      ) : posture.status === "permission" ? (
        <Button variant="primary" className="self-start" onClick={() => send("allow")}>
          {t("allow")}
        </Button>
      ) : posture.status === "needsCalibration" ? (
        <Button variant="primary" className="self-start" onClick={() => send("calibrate")}>
          {t("calibrate")}
        </Button>
      ) : tracking ? (
        <Button size="sm" className="self-start" onClick={() => send("calibrate")}>
          {t("recalibrate")}
        </Button>
      ) : null}
    </Card>
  );
});
