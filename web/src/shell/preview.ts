// Preview mode: the page opened in an ordinary browser, without the shell. The query
// parameters of the page's address pick a sample agent view (`state`, `platform`,
// `posture`, `update`, and `watchers`: how many family members ask to see the data in the
// acceptance state, two unless it says) and the captcha simulation (`captcha`); agent
// commands change the sample view the way the native side would change the real one.

import type { AgentView, LivePosture } from "./view";

/** How long a preview command takes, so busy states can be seen. */
export const PREVIEW_COMMAND_DELAY_MS = 350;

/** The code the preview refuses, to show the error path; made of the pairing alphabet so the field takes it. */
export const PREVIEW_BAD_CODE = "BADC2DE2";

const SAMPLE_WATCHERS = ["Jonas", "Elena", "Paul"];

function param(name: string, search: string): string | null {
  return new URLSearchParams(search).get(name);
}

function currentSearch(): string {
  return typeof location === "undefined" ? "" : location.search;
}

/** Builds the sample view for `state` (else the `state` parameter, else "main"). */
export function previewView(state?: string, search: string = currentSearch()): AgentView {
  const s = state ?? param("state", search) ?? "main";
  const platform = param("platform", search);
  const windows = platform === "windows";
  const postureParam = windows ? null : (param("posture", search) ?? "tracking");
  const update = param("update", search);
  const paired = s !== "pairing" && s !== "holder" && s !== "removed";
  const running = s === "listening" || s === "loud" || s === "main";
  const loudness = s === "loud" ? 86 : 68;
  return {
    paired,
    phase: !paired ? "pairing" : s === "acceptance" || s === "consent" ? s : "main",
    removed: s === "removed",
    user: paired
      ? {
          displayName: "Mira",
          memberKind: s === "acceptance" ? "ADULT" : "CHILD",
          role: s === "own" ? "MASTER" : "SLAVE",
          own: s === "own",
          watchers: s === "acceptance" ? SAMPLE_WATCHERS.slice(0, Number(param("watchers", search) ?? 2)) : null,
        }
      : null,
    online: s !== "offline",
    socket: s !== "offline",
    error: null,
    update: update ? { update, latestVersion: "1.1.0", recommendedBuild: 9 } : null,
    holder: s === "holder" ? { displayName: "Paul Weber", email: "p***@example.com" } : null,
    login: true,
    notifications: true,
    instantDb: 80,
    output: paired
      ? { route: "airpods", name: "Mira's AirPods Pro", model: "AirPods Pro", headphones: true, running, listening: running }
      : null,
    level: running
      ? {
          db: loudness,
          low: loudness - 6,
          high: loudness + 6,
          level: loudness >= 80 ? "loud" : loudness >= 75 ? "caution" : "safe",
        }
      : null,
    summary: paired ? { listenSec: 5700, weekDosePct: 42, listenLimitSec: 7200, listenLeftSec: 1500 } : null,
    localWeekDosePct: 40,
    posture: samplePosture(windows ? null : postureParam),
    platform: windows ? "WINDOWS" : "MACOS",
  };
}

function samplePosture(q: string | null): LivePosture | null {
  if (q === null) return null;
  if (q === "tracking" || q === "slump") {
    const slump = q === "slump";
    return {
      status: "tracking",
      state: slump ? "slump" : "ok",
      band: slump ? "slouch" : "excellent",
      score: slump ? 54 : 92,
    };
  }
  if (q === "capturing") return { status: "capturing", progress: 0.4, restless: false };
  return { status: q };
}

/** The preview's engine error for a refused pairing code, as the native side writes it. */
function invalidCodeError(): string {
  return JSON.stringify({
    code: "engine",
    errorCode: "",
    key: "pairing.code.invalid",
    message: "",
    retryAfter: 0,
    status: 406,
  });
}

let current: AgentView | undefined;

/** The preview's current sample view, built on first use. */
export function previewCurrent(): AgentView {
  current ??= previewView();
  return current;
}

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/**
 * Answers one agent command the way the native side would, after a short wait. The reply
 * becomes the current sample view; a refused pairing code rejects and changes nothing.
 */
export async function previewCommand(name: string, args: Record<string, unknown>): Promise<AgentView> {
  await delay(PREVIEW_COMMAND_DELAY_MS);
  const next: AgentView = structuredClone(previewCurrent());
  let view = next;
  switch (name) {
    case "agent_pair": {
      const code = String(args.code ?? "").replace(/[-\s]/g, "").toUpperCase();
      if (code === PREVIEW_BAD_CODE || code.length !== 8) throw invalidCodeError();
      view = { ...previewView("main"), phase: "consent" };
      break;
    }
    case "agent_unpair":
    case "agent_withdraw":
      Object.assign(next, { paired: false, phase: "pairing", user: null, holder: null, output: null, level: null, summary: null });
      break;
    case "agent_consent":
    case "agent_accept":
      next.phase = "main";
      break;
    case "agent_login_item":
      next.login = Boolean(args.on);
      break;
    case "agent_posture":
      if (args.action === "calibrate") next.posture = { status: "capturing", progress: 0.1, restless: false };
      else if (args.action === "allow") next.posture = { status: "needsCalibration" };
      break;
  }
  current = view;
  return view;
}

/** The bridge's `invoke` outside the shell. */
export async function previewInvoke(name: string, args: Record<string, unknown>): Promise<unknown> {
  if (name === "agent_state") return previewCurrent();
  if (name.startsWith("agent_") && name !== "agent_visible") return previewCommand(name, args);
  throw new Error(`${name} is not available in preview mode.`);
}
