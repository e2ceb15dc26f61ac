import type { SVGProps } from "react";
import { joinClasses } from "./joinClasses";

/** A busy indicator turning once a second, drawn in the current text colour. */
export function Spinner({ size = 14, className, ...rest }: { size?: number } & SVGProps<SVGSVGElement>) {
  return (
    <svg
      viewBox="0 0 16 16"
      width={size}
      height={size}
      fill="none"
      aria-hidden="true"
      className={joinClasses("animate-spin", className)}
      {...rest}
    >
      <circle cx="8" cy="8" r="6" stroke="currentColor" strokeOpacity="0.25" strokeWidth="2" />
      <path d="M14 8a6 6 0 0 0-6-6" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
    </svg>
  );
}
