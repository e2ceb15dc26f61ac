// Numbers of the dashboard: durations in the page's locale, the meter's and the score's
// colours.

/** The meter's range and its bars. */
export const METER_FLOOR_DB = 40;
export const METER_CEILING_DB = 100;
export const METER_BARS = 24;
export const METER_BAR_DB = (METER_CEILING_DB - METER_FLOOR_DB) / METER_BARS;
/** Below the limit by this much a bar is a warning. */
export const WARNING_BAND_DB = 5;
/** The limit shown when the view carries none. */
export const DEFAULT_LIMIT_DB = 80;
/** Scores from here up are good, from the second up fair. */
export const SCORE_GOOD = 85;
export const SCORE_FAIR = 65;

export type Tone = "success" | "warning" | "danger";

/** Whole hours and the remaining minutes of a number of seconds (never negative). */
export function splitDuration(seconds: number): { hours: number; minutes: number } {
  const minutes = Math.max(0, Math.floor(seconds / 60));
  return { hours: Math.floor(minutes / 60), minutes: minutes % 60 };
}

const unitFormats = new Map<string, Intl.NumberFormat>();

function formatUnit(locale: string, unit: "hour" | "minute", value: number): string {
  const key = `${locale}|${unit}`;
  let format = unitFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(locale, { style: "unit", unit, unitDisplay: "short" });
    unitFormats.set(key, format);
  }
  return format.format(value);
}

/** A duration in the locale's short units: "1 hr 35 min", "2 hr", "0 min". */
export function formatDuration(seconds: number, locale: string): string {
  const { hours, minutes } = splitDuration(seconds);
  if (hours === 0) return formatUnit(locale, "minute", minutes);
  if (minutes === 0) return formatUnit(locale, "hour", hours);
  return `${formatUnit(locale, "hour", hours)} ${formatUnit(locale, "minute", minutes)}`;
}

/** The colour of a lit meter bar centred at `centre` for the loudness limit. */
export function meterColour(centre: number, limit: number): Tone {
  if (centre >= limit) return "danger";
  if (centre >= limit - WARNING_BAND_DB) return "warning";
  return "success";
}

/** The colour of a posture score. */
export function scoreColour(score: number): Tone {
  if (score >= SCORE_GOOD) return "success";
  if (score >= SCORE_FAIR) return "warning";
  return "danger";
}

/** The centre of meter bar `index` in decibels. */
export function barCentre(index: number): number {
  return METER_FLOOR_DB + (index + 0.5) * METER_BAR_DB;
}

export type BarLight = "solid" | "faded" | "off";

/** How a bar is lit: up to the level solid, up to the estimate's upper bound faded. */
export function barLight(centre: number, level: { db: number; high: number } | null): BarLight {
  if (level === null) return "off";
  if (centre <= level.db) return "solid";
  if (centre <= level.high) return "faded";
  return "off";
}

/** Where the limit marker sits, as a share of the meter's width. */
export function limitPosition(limit: number): number {
  const clamped = Math.min(METER_CEILING_DB, Math.max(METER_FLOOR_DB, limit));
  return (clamped - METER_FLOOR_DB) / (METER_CEILING_DB - METER_FLOOR_DB);
}

/** The listening summary as the tiles show it. */
export interface Usage {
  listened: number | null;
  limit: number;
  left: number;
  weekly: number | null;
}

function present(value: number | null | undefined): value is number {
  return typeof value === "number";
}

/** Listened time in whole minutes, the daily limit, the time left and the weekly share. */
export function usage(
  summary: { listenSec?: number | null; listenLimitSec?: number | null; listenLeftSec?: number | null; weekDosePct?: number | null } | null,
  localWeekDosePct: number | null,
): Usage {
  const listened = present(summary?.listenSec) ? Math.floor(summary.listenSec / 60) * 60 : null;
  const limit = present(summary?.listenLimitSec) ? summary.listenLimitSec : 0;
  const left = present(summary?.listenLeftSec) ? summary.listenLeftSec : listened !== null ? limit - listened : 0;
  const weekly = present(summary?.weekDosePct) ? summary.weekDosePct : localWeekDosePct;
  return { listened, limit, left, weekly };
}
