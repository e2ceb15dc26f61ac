// Diagnostics inside the shell: console warnings and errors go to the native log, uncaught
// errors and unhandled rejections become error reports, and the `sendDiagnostics` setting
// switches the native side's forwarding. The page never writes the pairing code or a
// captcha token to the console, since the console reaches the log.

import { insideShell, invoke } from "./bridge";
import { getSettings, subscribeSettings } from "./settings";

/** One console argument as the log shows it. */
function describe(argument: unknown): string {
  if (argument instanceof Error) return `${argument.name}: ${argument.message}`;
  if (typeof argument === "string") return argument;
  return "[object]";
}

/** The log message for one console call: its arguments joined by single blanks. */
export function consoleMessage(args: readonly unknown[]): string {
  return args.map(describe).join(" ");
}

/** Whether a rejection only says that a route change cut a view transition short. */
export function isViewTransitionAbort(value: unknown): boolean {
  return (
    value instanceof Error &&
    (value.name === "InvalidStateError" || value.name === "AbortError") &&
    value.message.toLowerCase().includes("view transition")
  );
}

/** Sends an error report to the native side (inside the shell only); failures are ignored. */
export function reportError(value: unknown, critical: boolean): void {
  if (!insideShell) return;
  const error = value instanceof Error ? value : Object.assign(new Error(String(value)), { name: "Error" });
  invoke("diagnostics_report", {
    kind: error.name,
    message: error.message,
    stack: error.stack ?? null,
    critical,
  }).catch(() => {});
}

function forwardConsole(level: "warn" | "error"): void {
  const previous = console[level].bind(console);
  console[level] = (...args: unknown[]) => {
    previous(...args);
    invoke("diagnostics_log", { level, message: consoleMessage(args) }).catch(() => {});
  };
}

/** Installs the forwarding, the diagnostics switch and the error reports (shell only). */
export function installDiagnostics(target: Window = window): void {
  if (!insideShell) return;
  forwardConsole("warn");
  forwardConsole("error");

  let lastSent: boolean | undefined;
  const sendSwitch = () => {
    const enabled = getSettings().sendDiagnostics;
    if (enabled === lastSent) return;
    lastSent = enabled;
    invoke("diagnostics_set", { enabled }).catch(() => {});
  };
  sendSwitch();
  subscribeSettings(sendSwitch);

  target.addEventListener("error", (event: ErrorEvent) => {
    reportError(event.error ?? event.message, true);
  });
  target.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    if (!isViewTransitionAbort(event.reason)) reportError(event.reason, true);
  });
}
