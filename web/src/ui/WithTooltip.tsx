import * as Tooltip from "@radix-ui/react-tooltip";
import type { ReactElement } from "react";

/** How long the pointer rests on an element before its tooltip opens. */
export const TOOLTIP_DELAY_MS = 500;

/** The child with a tooltip reading `label`; the child alone without a label. */
export function WithTooltip({ label, children }: { label?: string | null; children: ReactElement }) {
  if (!label) return children;
  return (
    <Tooltip.Provider delayDuration={TOOLTIP_DELAY_MS}>
      <Tooltip.Root>
        <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
        <Tooltip.Portal>
          <Tooltip.Content
            sideOffset={6}
            collisionPadding={8}
            className="z-50 max-w-64 rounded-md bg-ink px-2 py-1 text-xs text-window shadow-md animate-tooltip"
          >
            {label}
          </Tooltip.Content>
        </Tooltip.Portal>
      </Tooltip.Root>
    </Tooltip.Provider>
  );
}
