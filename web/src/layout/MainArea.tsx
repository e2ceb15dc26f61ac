import * as ScrollArea from "@radix-ui/react-scroll-area";
import { useRouterState } from "@tanstack/react-router";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useAgent } from "../shell/agent";
import { joinClasses } from "../ui/joinClasses";
import { choosePanel } from "./panel";

/** How long the scrollbar stays after scrolling stops. */
const SCROLLBAR_HIDE_DELAY_MS = 800;

/** The shown screen: the route with what fills it; a new one starts at the top. */
function useScreenKey(): string {
  const view = useAgent();
  const pathname = useRouterState({ select: (state) => state.location.pathname });
  return `${pathname} ${choosePanel(pathname, view)}`;
}

/** Whether the area's content goes on below what it shows. */
function hasMoreBelow(viewport: HTMLElement): boolean {
  return viewport.scrollTop + viewport.clientHeight < viewport.scrollHeight - 1;
}

/**
 * Whether the viewport's content goes on below what it shows, kept current as the user
 * scrolls and as the content or the area changes size.
 */
function useMoreBelow(viewport: React.RefObject<HTMLDivElement | null>): boolean {
  const [more, setMore] = useState(false);
  useEffect(() => {
    const element = viewport.current;
    if (element === null) return;
    const update = () => setMore(hasMoreBelow(element));
    update();
    element.addEventListener("scroll", update, { passive: true });
    const sizes = new ResizeObserver(update);
    sizes.observe(element);
    if (element.firstElementChild) sizes.observe(element.firstElementChild);
    return () => {
      element.removeEventListener("scroll", update);
      sizes.disconnect();
    };
  }, [viewport]);
  return more;
}

/**
 * The page's scrolling area below the header, with an overlay scrollbar. Every screen opens
 * at its top, and while content lies below what the area shows its lower edge fades out, so
 * that a cut-off button reads as "more below".
 */
export function MainArea({ children }: { children: ReactNode }) {
  const viewport = useRef<HTMLDivElement>(null);
  const screen = useScreenKey();
  const more = useMoreBelow(viewport);

  useLayoutEffect(() => {
    if (viewport.current !== null) viewport.current.scrollTop = 0;
  }, [screen]);

  return (
    <ScrollArea.Root asChild type="scroll" scrollHideDelay={SCROLLBAR_HIDE_DELAY_MS}>
      <main data-scroll-area="" className="relative min-h-0 flex-1 overflow-hidden">
        {/* The scroll area wraps its content in a table box, which grows to the widest line
            the content cannot break; the panel only scrolls up and down, so the content is
            laid out at the panel's width instead and its rows have to fit. Its scroll padding
            is the height of the fade below (h-8), so a control that takes the keyboard focus
            is scrolled clear of the fade. */}
        <ScrollArea.Viewport ref={viewport} className="size-full scroll-pb-8 [&>div]:block!">
          {children}
        </ScrollArea.Viewport>
        <div
          data-more-below=""
          aria-hidden="true"
          className={joinClasses(
            "pointer-events-none absolute inset-x-0 bottom-0 h-8 bg-linear-to-t from-window to-transparent transition-opacity duration-200",
            more ? "opacity-100" : "opacity-0",
          )}
        />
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
