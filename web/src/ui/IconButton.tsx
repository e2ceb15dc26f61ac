import type { ButtonHTMLAttributes, ReactNode } from "react";
import { BUTTON_BASE } from "./Button";
import { joinClasses } from "./joinClasses";
import { WithTooltip } from "./WithTooltip";

/** A 32 px square button holding an icon; `label` names it and is its tooltip. */
export function IconButton({
  label,
  className,
  children,
  ...rest
}: { label: string; children: ReactNode } & ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <WithTooltip label={label}>
      <button
        type="button"
        aria-label={label}
        className={joinClasses(BUTTON_BASE, "size-8 text-ink-3 hover:bg-hover hover:text-ink active:bg-pressed", className)}
        {...rest}
      >
        {children}
      </button>
    </WithTooltip>
  );
}
