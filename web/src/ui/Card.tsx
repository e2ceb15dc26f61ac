import type { HTMLAttributes } from "react";
import { joinClasses } from "./joinClasses";

/** A raised block with an outline and a small shadow; it clips its content. */
export function Card({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return (
    <div
      data-clip=""
      className={joinClasses("overflow-hidden rounded-card border border-border bg-raised shadow-sm", className)}
      {...rest}
    />
  );
}
