import type { ReactNode } from "react";
import { clampUnit } from "./ProgressBar";

/** The arc's dash offset for a value: the circumference × (1 − value), value clamped. */
export function ringOffset(circumference: number, value: number): number {
  return circumference * (1 - clampUnit(value));
}

export interface RingGaugeProps {
  value: number;
  size: number;
  stroke: number;
  color?: string;
  children?: ReactNode;
}

/**
 * A ring filled clockwise from the top to `value` (0..1), with its children in the middle. It
 * shows a live score, new every second, so the arc moves at once, without a transition.
 */
export function RingGauge({ value, size, stroke, color = "var(--dc-sun)", children }: RingGaugeProps) {
  const r = (size - stroke) / 2;
  const c = 2 * Math.PI * r;
  return (
    <div className="relative shrink-0" style={{ width: size, height: size }}>
      <svg width={size} height={size} className="-rotate-90" aria-hidden="true">
        <circle cx={size / 2} cy={size / 2} r={r} fill="none" strokeWidth={stroke} stroke="var(--dc-inset)" />
        <circle
          data-arc=""
          cx={size / 2}
          cy={size / 2}
          r={r}
          fill="none"
          strokeWidth={stroke}
          stroke={color}
          strokeLinecap="round"
          strokeDasharray={c}
          strokeDashoffset={ringOffset(c, value)}
        />
      </svg>
      <div className="absolute inset-0 flex flex-col items-center justify-center">{children}</div>
    </div>
  );
}
