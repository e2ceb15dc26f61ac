import { useRef, type KeyboardEvent, type ReactNode } from "react";
import { joinClasses } from "./joinClasses";

export interface SegmentOption {
  value: string;
  label: string;
  icon?: ReactNode;
}

export interface SegmentedControlProps {
  value: string;
  onChange(value: string): void;
  options: readonly SegmentOption[];
  label: string;
  className?: string;
}

/**
 * The option index a key moves to from `from`, or null when the key does not move. Arrows
 * wrap around at both ends; right and left swap in right-to-left text.
 */
export function segmentTarget(key: string, from: number, count: number, rightToLeft: boolean): number | null {
  const forward = rightToLeft ? "ArrowLeft" : "ArrowRight";
  const backward = rightToLeft ? "ArrowRight" : "ArrowLeft";
  switch (key) {
    case forward:
    case "ArrowDown":
      return (from + 1) % count;
    case backward:
    case "ArrowUp":
      return (from - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/** A row of radio buttons, one selected; arrow keys, Home and End move the selection. */
export function SegmentedControl({ value, onChange, options, label, className }: SegmentedControlProps) {
  const group = useRef<HTMLDivElement>(null);
  const found = options.findIndex((option) => option.value === value);
  const selected = found >= 0 ? found : 0;

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey || options.length === 0) return;
    const rightToLeft = getComputedStyle(event.currentTarget).direction === "rtl";
    const target = segmentTarget(event.key, selected, options.length, rightToLeft);
    if (target === null) return;
    event.preventDefault();
    onChange(options[target].value);
    group.current?.querySelectorAll<HTMLButtonElement>('[role="radio"]')[target]?.focus();
  };

  return (
    <div
      ref={group}
      role="radiogroup"
      aria-label={label}
      onKeyDown={onKeyDown}
      className={joinClasses("inline-flex h-7 rounded-control bg-inset p-0.5", className)}
    >
      {options.map((option, index) => {
        const checked = option.value === value;
        return (
          <button
            key={option.value}
            type="button"
            role="radio"
            aria-checked={checked}
            tabIndex={index === selected ? 0 : -1}
            onClick={() => onChange(option.value)}
            className={joinClasses(
              "inline-flex items-center gap-1.5 rounded-md px-3 text-sm font-medium transition-colors duration-150",
              checked
                ? "bg-raised text-ink shadow-[0_1px_2px_rgb(24_32_42/0.12)] ring-1 ring-hairline"
                : "text-ink-3 hover:text-ink",
            )}
          >
            {option.icon}
            {option.label}
          </button>
        );
      })}
    </div>
  );
}
