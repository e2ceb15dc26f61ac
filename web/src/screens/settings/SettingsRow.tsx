import type { ReactNode } from "react";

/**
 * One setting: its label and optional help line at the left, its control at the right. When
 * the control would leave the label less than 144 px (9 rem: a wide control such as the
 * appearance switch, or long words in some languages), the control moves to a line of its
 * own, still at the right, instead of squeezing the label's help into a narrow column.
 */
export function SettingsRow({ label, help, children }: { label: ReactNode; help?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex flex-wrap items-center justify-end gap-x-3 gap-y-2 px-4 py-3 [&+&]:border-t [&+&]:border-hairline">
      <div className="flex-[1_1_9rem] break-words">
        <div className="text-sm font-semibold text-ink">{label}</div>
        {help ? <div className="text-xs text-ink-3">{help}</div> : null}
      </div>
      {children}
    </div>
  );
}
