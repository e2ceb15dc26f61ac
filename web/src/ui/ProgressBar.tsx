import { joinClasses } from "./joinClasses";

/** The drawn share of a value: clamped to 0..1. */
export function clampUnit(value: number): number {
  return Math.min(1, Math.max(0, value));
}

/**
 * A thin bar filled to `value` (0..1); assistive technology hears the value × 100. A new
 * value slides in, unless `instant` (for a value that changes every second).
 */
export function ProgressBar({
  value,
  tone = "accent",
  label,
  instant = false,
}: {
  value: number;
  tone?: "accent" | "sun";
  label?: string;
  instant?: boolean;
}) {
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(value * 100)}
      className="h-1.5 overflow-hidden rounded-full bg-inset"
    >
      <div
        data-tone={tone}
        className={joinClasses(
          "h-full rounded-full",
          instant ? false : "transition-[width] duration-180 ease-standard",
          tone === "sun" ? "bg-sun" : "bg-accent",
        )}
        style={{ width: `${clampUnit(value) * 100}%` }}
      />
    </div>
  );
}
