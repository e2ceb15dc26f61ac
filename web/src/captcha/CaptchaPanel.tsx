import { MousePointerClick, ShieldCheck, ShieldExclamationPoint } from "lucide-react";
import { useCallback, useEffect, useRef, useSyncExternalStore, type ReactNode } from "react";
import { useTranslate } from "../i18n/LanguageProvider";
import { insideShell, invoke, listen } from "../shell/bridge";
import { openLink, websiteAddress } from "../shell/links";
import { Button } from "../ui/Button";
import { joinClasses } from "../ui/joinClasses";
import { Spinner } from "../ui/Spinner";
import { PLACEHOLDER_HEIGHT, type CaptchaController, type CaptchaLoader, type CaptchaPhase } from "./controller";
import { captchaSlot, slotVisible, type Slot } from "./slot";

/** The slot sent when the placeholder is gone. */
const NO_SLOT: Slot = { x: 0, y: 0, width: 1, height: 1 };

const PREVIEW_DELAYS = { fail: 500, interactive: 400, token: 450 } as const;

/**
 * Inside the shell: passes "captcha-message" events to the controller and loads every
 * challenge into the captcha window. On unmount the window is closed at once: the shell takes
 * the captcha calls in the order they are sent, so an open still on its way opens nothing
 * after this close, and the close never reaches a window that a panel mounted later opens.
 */
function useShellCaptcha(controller: CaptchaController, placeholder: React.RefObject<HTMLDivElement | null>): void {
  useEffect(() => {
    if (!insideShell) return;
    let mounted = true;
    const loader: CaptchaLoader = (url, cycle) => {
      invoke("captcha_open", { url, slot: captchaSlot(placeholder.current) }).catch(() => {
        if (mounted) controller.pageFailed("load", cycle);
      });
    };
    const subscription = listen<string>("captcha-message", (event) => {
      if (mounted) controller.receive(event.payload);
    });
    const attach = () => {
      if (mounted) controller.attach(loader);
    };
    subscription.then(attach, attach);
    return () => {
      mounted = false;
      controller.detach(loader);
      subscription.then((stop) => stop().catch(() => {}), () => {});
      invoke("captcha_close").catch(() => {});
    };
  }, [controller, placeholder]);
}

/**
 * Inside the shell: moves the captcha window over the placeholder while the challenge wants
 * a click and the placeholder is fully in view, and parks it otherwise. The placement is
 * measured again (once, in the next frame) whenever something may have moved the slot: a
 * change of size of the slot or of any box around it (a banner coming or going above it, the
 * header's notice, the placeholder's own opening), scrolling, the window's size, fonts
 * loaded, and any change to the page's elements (a dialog opening, the screen changing). A
 * still page costs nothing. Sends only changes; parks the window when the run ends.
 */
function useCaptchaPlacement(interactive: boolean, placeholder: React.RefObject<HTMLDivElement | null>): void {
  useEffect(() => {
    if (!insideShell) return;
    let last = "";
    let lastSlot: Slot | null = null;
    let frame = 0;
    const place = () => {
      frame = 0;
      const slot = captchaSlot(placeholder.current);
      const area = placeholder.current?.closest("main")?.getBoundingClientRect() ?? null;
      const dialogOpen = document.querySelector('[role="dialog"], [role="alertdialog"]') !== null;
      const visible = slotVisible(interactive, slot, area, dialogOpen);
      if (slot === null) return;
      lastSlot = slot;
      const text = JSON.stringify([slot, visible]);
      if (text === last) return;
      last = text;
      invoke("captcha_place", { slot, visible }).catch(() => {});
    };
    const measure = () => {
      if (frame === 0) frame = requestAnimationFrame(place);
    };

    const sizes = new ResizeObserver(measure);
    for (let box: Element | null = placeholder.current; box !== null; box = box.parentElement) sizes.observe(box);
    const changes = new MutationObserver(measure);
    changes.observe(document.body, { childList: true, subtree: true, attributes: true });
    document.addEventListener("scroll", measure, { capture: true, passive: true });
    window.addEventListener("resize", measure);
    document.fonts.addEventListener("loadingdone", measure);
    measure();
    return () => {
      sizes.disconnect();
      changes.disconnect();
      document.removeEventListener("scroll", measure, { capture: true });
      window.removeEventListener("resize", measure);
      document.fonts.removeEventListener("loadingdone", measure);
      cancelAnimationFrame(frame);
      invoke("captcha_place", { slot: lastSlot ?? NO_SLOT, visible: false }).catch(() => {});
    };
  }, [interactive, placeholder]);
}

/** Tells the controller whether the page, and with it the challenge, is in sight. */
function useChallengeInSight(controller: CaptchaController): void {
  useEffect(() => {
    const follow = () => controller.setShown(document.visibilityState !== "hidden");
    follow();
    document.addEventListener("visibilitychange", follow);
    return () => document.removeEventListener("visibilitychange", follow);
  }, [controller]);
}

/** Outside the shell: a stand-in challenge chosen by the `captcha` query parameter. */
function useSimulatedCaptcha(controller: CaptchaController): void {
  useEffect(() => {
    if (insideShell) return;
    const mode = new URLSearchParams(location.search).get("captcha");
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const loader: CaptchaLoader = () => {
      const [delay, message] =
        mode === "fail"
          ? [PREVIEW_DELAYS.fail, "error:600010"]
          : mode === "interactive"
            ? [PREVIEW_DELAYS.interactive, "interactive"]
            : [PREVIEW_DELAYS.token, `fixture-token-${Math.random().toString(36).slice(2)}`];
      const timer = setTimeout(() => {
        timers.delete(timer);
        controller.receive(JSON.stringify({ c: controller.currentCycle, m: message }));
      }, delay);
      timers.add(timer);
    };
    controller.attach(loader);
    return () => {
      for (const timer of timers) clearTimeout(timer);
      controller.detach(loader);
    };
  }, [controller]);
}

const BADGES: Record<CaptchaPhase, { look: string; icon: ReactNode; status: string }> = {
  loading: { look: "bg-inset text-ink-3", icon: <Spinner size={16} />, status: "captchaLoading" },
  interactive: { look: "bg-sun-soft text-sun", icon: <MousePointerClick size={18} />, status: "captchaInteractive" },
  ready: { look: "bg-success-soft text-success", icon: <ShieldCheck size={18} />, status: "captchaVerified" },
  failed: { look: "bg-danger-soft text-danger", icon: <ShieldExclamationPoint size={18} />, status: "errCaptcha" },
};

/** The pairing screen's view of the challenge, with the placeholder the window covers. */
export function CaptchaPanel({ controller }: { controller: CaptchaController }) {
  const t = useTranslate();
  const placeholder = useRef<HTMLDivElement>(null);
  const subscribe = useCallback((listener: () => void) => controller.subscribe(listener), [controller]);
  const phase = useSyncExternalStore(subscribe, () => controller.phase);
  const interactive = phase === "interactive";
  useCaptchaPlacement(interactive, placeholder);
  useShellCaptcha(controller, placeholder);
  useSimulatedCaptcha(controller);
  useChallengeInSight(controller);
  const badge = BADGES[phase];

  return (
    <div data-captcha={phase} aria-live="polite" className="overflow-hidden rounded-lg border border-border bg-panel">
      <div className="flex items-center gap-3 p-3">
        <span className={joinClasses("flex size-9 shrink-0 items-center justify-center rounded-full", badge.look)}>
          {badge.icon}
        </span>
        <div className="min-w-0 flex-1">
          <div className="text-xs font-semibold text-ink-3">{t("captchaTitle")}</div>
          <div className={joinClasses("text-sm", phase === "failed" ? "text-danger" : "text-ink")}>{t(badge.status)}</div>
        </div>
        {phase === "failed" ? (
          <Button variant="soft" size="sm" onClick={() => controller.retry()}>
            {t("tryAgain")}
          </Button>
        ) : null}
      </div>
      <div
        ref={placeholder}
        data-captcha-slot=""
        className={joinClasses(
          "flex items-center justify-center overflow-hidden transition-[height] duration-200",
          interactive ? "border-t border-border" : false,
        )}
        style={{ height: interactive ? PLACEHOLDER_HEIGHT : 0 }}
      >
        {interactive && !insideShell ? (
          <Button
            size="sm"
            onClick={() =>
              controller.receive(JSON.stringify({ c: controller.currentCycle, m: "fixture-token-clicked" }))
            }
          >
            Verify you are human
          </Button>
        ) : null}
      </div>
      <div className="flex items-center gap-1 border-t border-border px-3 py-2 text-2xs text-ink-3">
        <span>{t("captchaNotice")}</span>
        <button
          type="button"
          className="font-semibold underline-offset-2 hover:underline"
          onClick={() => void openLink(websiteAddress("/privacy"))}
        >
          {t("captchaPrivacy")}
        </button>
      </div>
    </div>
  );
}
