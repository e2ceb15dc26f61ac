// One human-verification action (the pairing's captcha) from the page's side. The
// challenge page is loaded again and again, each load numbered by a cycle text; only
// messages of the current cycle count. A token is kept with the time it arrived and handed
// out once, while it is young enough; the time limits fail a challenge that hangs. They run
// only while the challenge is in sight: the panel can be put away during pairing, and a hidden
// challenge is not drawn (WebKit gives a hidden page no animation frames and slows its timers)
// and cannot be clicked, so it is not held to a limit then.

import { CaptchaError } from "./error";

/** How long a challenge may load before it fails. */
export const LOADING_TIMEOUT_MS = 25_000;
/** How long a challenge may wait for the user's click. */
export const INTERACTIVE_TIMEOUT_MS = 180_000;
/** A token older than this is not handed out; a new challenge runs instead. */
export const TOKEN_MAX_AGE_MS = 270_000;
/** The longest token the native side accepts. */
export const TOKEN_MAX_LENGTH = 2_048;
/** The height of the placeholder the captcha window covers while it wants a click. */
export const PLACEHOLDER_HEIGHT = 72;

export type CaptchaPhase = "loading" | "interactive" | "ready" | "failed";

/** Shows the challenge page at `url`, loaded for `cycle`. */
export type CaptchaLoader = (url: string, cycle: string) => void;

export interface CaptchaOptions {
  /** The wall clock in milliseconds (Date.now by default). */
  now?: () => number;
  timeout?: number;
  interactiveTimeout?: number;
}

/** Whether a text can be a token: 1 to 2,048 printable ASCII characters without blanks. */
export function isCaptchaToken(text: unknown): text is string {
  if (typeof text !== "string" || text.length < 1 || text.length > TOKEN_MAX_LENGTH) return false;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (code < 0x21 || code > 0x7e) return false;
  }
  return true;
}

/**
 * The challenge page's address: "captcha/mobile" below the service base address, with the
 * action and, when given, the cycle. Raises "configuration" for a base that is not an
 * absolute web address with a host and without credentials.
 */
export function captchaPageUrl(engineUrl: string, action: string, cycle?: string): string {
  let base: URL;
  try {
    base = new URL(engineUrl);
  } catch {
    throw new CaptchaError("configuration");
  }
  const web = base.protocol === "https:" || base.protocol === "http:";
  if (!web || base.hostname === "" || base.username !== "" || base.password !== "") {
    throw new CaptchaError("configuration");
  }
  const href = base.href.endsWith("/") ? base.href : `${base.href}/`;
  const page = new URL("captcha/mobile", href);
  page.searchParams.set("action", action);
  if (cycle !== undefined) page.searchParams.set("cycle", cycle);
  return page.href;
}

interface Waiting {
  resolve(token: string): void;
  reject(error: CaptchaError): void;
}

export class CaptchaController {
  readonly action: string;
  readonly engineUrl: string;
  phase: CaptchaPhase = "loading";
  failure: string | null = null;
  cycles = 0;
  readonly seed = Math.floor(Math.random() * 2 ** 32).toString(36);

  private readonly options: CaptchaOptions;
  private token: string | null = null;
  private at = 0;
  private cycle: string | null = null;
  private waiting: Waiting | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private load: CaptchaLoader | null = null;
  private disposed = false;
  private shown = true;
  private readonly listeners = new Set<() => void>();

  constructor(action: string, engineUrl: string, options: CaptchaOptions = {}) {
    this.action = action;
    this.engineUrl = engineUrl;
    this.options = options;
    this.arm();
  }

  /** True while a token request waits. */
  get busy(): boolean {
    return this.waiting !== null;
  }

  /** True when a token is at hand and nobody waits for one. */
  get ready(): boolean {
    return this.phase === "ready" && this.waiting === null;
  }

  /** The cycle of the challenge page now loaded; messages must carry it. */
  get currentCycle(): string | null {
    return this.cycle;
  }

  /** Calls `listener` after every change of phase and when a request starts waiting. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Sets the loader and starts a new load. */
  attach(loader: CaptchaLoader): void {
    this.load = loader;
    this.next();
  }

  /** Removes `loader` when it is the one set. */
  detach(loader: CaptchaLoader): void {
    if (this.load === loader) this.load = null;
  }

  /** Takes one message text of the challenge page. */
  receive(text: unknown): void {
    if (this.disposed || typeof text !== "string") return;
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (typeof message !== "object" || message === null || Array.isArray(message)) return;
    const { c, m } = message as { c?: unknown; m?: unknown };
    if (this.cycle === null || c !== this.cycle || typeof m !== "string") return;

    if (m === "interactive") {
      this.setPhase("interactive");
      this.arm();
      return;
    }
    if (m.startsWith("error:")) {
      const reason = m.slice("error:".length);
      this.token = null;
      if (reason === "expired") {
        this.setPhase("loading");
        this.arm();
      } else {
        this.fail(reason === "" ? "unknown" : reason);
      }
      return;
    }
    if (!isCaptchaToken(m)) {
      this.fail("malformed");
      return;
    }
    if (this.waiting !== null) {
      const waiting = this.waiting;
      this.waiting = null;
      this.stopTimer();
      this.next();
      waiting.resolve(m);
      return;
    }
    this.stopTimer();
    this.token = m;
    this.at = this.now();
    this.setPhase("ready");
  }

  /**
   * The challenge page could not be shown. `cycle` names the load that failed: a failure
   * of an older load than the current one changes nothing.
   */
  pageFailed(reason: string, cycle?: string): void {
    if (cycle !== undefined && cycle !== this.cycle) return;
    this.fail(`page:${reason}`);
  }

  /** A token: a young one at once (starting a new challenge), else the next one. */
  getToken(): Promise<string> {
    if (this.disposed) return Promise.reject(new CaptchaError("cancelled"));
    if (this.waiting !== null) return Promise.reject(new CaptchaError("busy"));
    if (this.token !== null && this.tokenIsFresh()) {
      const token = this.token;
      this.next();
      return Promise.resolve(token);
    }
    return new Promise<string>((resolve, reject) => {
      this.waiting = { resolve, reject };
      if (this.token !== null || this.phase === "failed") this.next();
      this.arm();
      this.notify();
    });
  }

  /** Starts a new challenge when the last one failed and nobody waits. */
  retry(): void {
    if (!this.disposed && this.phase === "failed" && this.waiting === null) this.next();
  }

  /**
   * Whether the challenge is in sight (the panel shown). While it is not, no time limit runs;
   * once it is again, the limit of its phase starts over.
   */
  setShown(shown: boolean): void {
    if (this.disposed || this.shown === shown) return;
    this.shown = shown;
    this.arm();
  }

  /** Ends the controller: a waiting request is rejected with "cancelled". */
  dispose(): void {
    this.disposed = true;
    this.stopTimer();
    const waiting = this.waiting;
    this.waiting = null;
    waiting?.reject(new CaptchaError("cancelled"));
    this.listeners.clear();
  }

  private now(): number {
    return (this.options.now ?? Date.now)();
  }

  // Wall-clock age: a negative age (the clock went back, or the computer slept across a
  // clock change) counts as stale, so a token is never handed out on a guess.
  private tokenIsFresh(): boolean {
    const age = this.now() - this.at;
    return age >= 0 && age < TOKEN_MAX_AGE_MS;
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private setPhase(phase: CaptchaPhase): void {
    if (this.disposed || this.phase === phase) return;
    this.phase = phase;
    this.notify();
  }

  private next(): void {
    this.token = null;
    this.failure = null;
    this.setPhase("loading");
    this.reload();
  }

  private reload(): void {
    this.arm();
    if (this.load === null) return;
    this.cycles += 1;
    this.cycle = this.seed + this.cycles.toString(36);
    try {
      this.load(captchaPageUrl(this.engineUrl, this.action, this.cycle), this.cycle);
    } catch (error) {
      this.fail(error instanceof CaptchaError ? error.reason : "page:load");
    }
  }

  private stopTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private arm(): void {
    this.stopTimer();
    if (this.disposed || !this.shown || this.phase === "ready" || this.phase === "failed") return;
    const limit =
      this.phase === "interactive"
        ? (this.options.interactiveTimeout ?? INTERACTIVE_TIMEOUT_MS)
        : (this.options.timeout ?? LOADING_TIMEOUT_MS);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.fail("timeout");
    }, limit);
  }

  private fail(reason: string): void {
    if (this.disposed) return;
    this.cycle = null;
    this.failure = reason;
    this.token = null;
    this.stopTimer();
    const waiting = this.waiting;
    this.waiting = null;
    this.phase = "failed";
    this.notify();
    waiting?.reject(new CaptchaError(reason));
  }
}
