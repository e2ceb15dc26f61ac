// What the panel shows when a screen fails to draw: the page's own failure notice instead
// of a blank panel, with the failure's name and message (selectable, for a support request)
// and a way to draw the screen again. The failure is reported once (an error report to the
// native side, as an uncaught error would be). The header, and with it the settings, stays.

import type { ErrorComponentProps } from "@tanstack/react-router";
import { Component, useEffect, useRef, type ReactNode } from "react";
import { useTranslate } from "../i18n/LanguageProvider";
import { useViewsReceived } from "../shell/agent";
import { reportError } from "../shell/diagnostics";
import { Button } from "../ui/Button";
import { Notice } from "../ui/Notice";

/** The failure's name and message, as the notice shows them. */
export function failureText(error: unknown): string {
  return error instanceof Error ? `${error.name}: ${error.message}` : String(error);
}

/** The failure notice for `error`; `onRetry` draws the screen again. */
export function ScreenFailure({ error, onRetry }: { error: unknown; onRetry(): void }) {
  const t = useTranslate();
  useEffect(() => {
    reportError(error, true);
  }, [error]);
  return (
    <div data-screen="failure" className="flex flex-col gap-4 px-5 pt-6 pb-6">
      <Notice
        tone="danger"
        actions={
          <Button variant="soft" size="sm" onClick={onRetry}>
            {t("tryAgain")}
          </Button>
        }
      >
        {t("errGeneric")}
        <span className="selectable mt-1 block font-mono text-2xs break-all text-ink-3">{failureText(error)}</span>
      </Notice>
    </div>
  );
}

interface BoundaryState {
  error: unknown;
  failed: boolean;
}

/**
 * Shows the failure notice in place of children that throw while drawing, until a retry or
 * the next agent view: a new view may well be drawable. Only the notice follows the views;
 * while the children draw, a new view costs the boundary nothing.
 */
export class ScreenBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): Partial<BoundaryState> {
    return { error, failed: true };
  }

  private readonly reset = () => this.setState({ error: null, failed: false });

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return <FailureUntilNextView error={this.state.error} reset={this.reset} />;
  }
}

/** The failure notice, which draws the screen again (`reset`) on a retry or a new agent view. */
function FailureUntilNextView({ error, reset }: { error: unknown; reset(): void }) {
  const received = useViewsReceived();
  const shown = useRef(received);
  useEffect(() => {
    if (received !== shown.current) reset();
  }, [received, reset]);
  return <ScreenFailure error={error} onRetry={reset} />;
}

/**
 * The router's failure view for a route's screen (the dashboard, the settings), which the
 * router catches itself; like `ScreenBoundary` it draws the screen again on a new agent view.
 */
export function RouteFailure({ error, reset }: ErrorComponentProps) {
  return <FailureUntilNextView error={error} reset={reset} />;
}
