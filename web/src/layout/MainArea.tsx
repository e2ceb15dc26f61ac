import * as ScrollArea from "@radix-ui/react-scroll-area";
import type { ReactNode } from "react";

/** How long the scrollbar stays after scrolling stops. */
const SCROLLBAR_HIDE_DELAY_MS = 800;

/** The page's scrolling area below the header, with an overlay scrollbar. */
export function MainArea({ children }: { children: ReactNode }) {
  return (
    <ScrollArea.Root asChild type="scroll" scrollHideDelay={SCROLLBAR_HIDE_DELAY_MS}>
      <main className="relative min-h-0 flex-1 overflow-hidden">
        {/* The scroll area wraps its content in a table box, which grows to the widest line
            the content cannot break; the panel only scrolls up and down, so the content is
            laid out at the panel's width instead and its rows have to fit. */}
        <ScrollArea.Viewport className="size-full [&>div]:block!">{children}</ScrollArea.Viewport>
        <ScrollArea.Scrollbar
          orientation="vertical"
          className="flex w-2.5 touch-none p-0.5 select-none data-[state=hidden]:pointer-events-none data-[state=hidden]:animate-[dc-fade-out_200ms_both]"
        >
          <ScrollArea.Thumb className="relative flex-1 rounded-full bg-scroll hover:bg-scroll-hover active:bg-scroll-hover" />
        </ScrollArea.Scrollbar>
      </main>
    </ScrollArea.Root>
  );
}
