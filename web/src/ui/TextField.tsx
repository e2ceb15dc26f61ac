import { forwardRef, useId, type InputHTMLAttributes } from "react";
import { joinClasses } from "./joinClasses";

/** A labelled text input. */
export const TextField = forwardRef<HTMLInputElement, { label: string } & InputHTMLAttributes<HTMLInputElement>>(
  function TextField({ label, className, id, ...rest }, ref) {
    const generated = useId();
    const inputId = id ?? generated;
    return (
      <div className="flex flex-col gap-1.5">
        <label htmlFor={inputId} className="text-xs font-medium text-ink-2">
          {label}
        </label>
        <input
          ref={ref}
          id={inputId}
          className={joinClasses(
            "h-9 rounded-control bg-input px-3 text-sm text-ink outline-none inset-ring inset-ring-border placeholder:text-ink-4 hover:inset-ring-border-strong focus:inset-ring-2 focus:inset-ring-focus focus-visible:outline-none",
            className,
          )}
          {...rest}
        />
      </div>
    );
  },
);
