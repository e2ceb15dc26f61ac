import type { ReactNode } from "react";

/** One setting: its label and optional help line at the left, its control at the right. */
export function SettingsRow({ label, help, children }: { label: ReactNode; help?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex items-center gap-3 px-4 py-3 [&+&]:border-t [&+&]:border-hairline">
      <div className="min-w-0 flex-1">
        <div className="text-sm font-semibold text-ink">{label}</div>
        {help ? <div className="text-xs text-ink-3">{help}</div> : null}
      </div>
      {children}
    </div>
  );
}
