import type { ButtonHTMLAttributes, ReactNode } from "react";
import { joinClasses } from "./joinClasses";
import { Spinner } from "./Spinner";

export type ButtonVariant = "primary" | "secondary" | "soft" | "danger";
export type ButtonSize = "sm" | "md" | "lg";

const VARIANTS: Record<ButtonVariant, string> = {
  primary:
    "bg-accent text-on-accent hover:bg-accent-hover active:bg-accent-pressed shadow-[inset_0_1px_0_rgb(255_255_255/0.08),0_1px_2px_rgb(24_32_42/0.2)]",
  secondary: "bg-raised text-ink inset-ring inset-ring-border hover:bg-hover active:bg-pressed",
  soft: "bg-accent-soft text-on-soft hover:bg-pressed",
  danger: "bg-danger text-window hover:brightness-110 active:brightness-95",
};

// A large button is at least 168 px wide. That minimum is a rule of the components' layer
// (button-lg in the stylesheet), below every utility class, so a caller can undo it with
// min-w-0: two large buttons side by side in a narrow card then share its width instead of
// overlapping. (A minimum of min(168px, 100%) does not serve: WebKit takes the percentage of a
// grid cell as unknown and keeps the full 168 px.)
const SIZES: Record<ButtonSize, string> = {
  sm: "h-7 gap-1.5 px-2.5 text-xs font-bold",
  md: "h-8 gap-2 px-3 text-sm font-bold",
  lg: "button-lg h-10 gap-2 px-5 text-md font-semibold",
};

/** The look every button of the page shares, for components that render their own button. */
export const BUTTON_BASE =
  "inline-flex shrink-0 select-none items-center justify-center whitespace-nowrap rounded-control transition-[background-color,color,transform,filter,box-shadow] duration-150 ease-out active:not-focus-visible:scale-97 motion-reduce:active:scale-100 disabled:pointer-events-none disabled:opacity-45";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  icon?: ReactNode;
  busy?: boolean;
}

/** A button; while `busy` it shows a spinner in place of its icon and cannot be pressed. */
export function Button({
  variant = "secondary",
  size = "md",
  icon,
  busy = false,
  type = "button",
  disabled,
  className,
  children,
  ...rest
}: ButtonProps) {
  return (
    <button
      type={type}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      className={joinClasses(BUTTON_BASE, VARIANTS[variant], SIZES[size], className)}
      {...rest}
    >
      {busy ? <Spinner /> : icon}
      {children}
    </button>
  );
}
