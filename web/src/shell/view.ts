// The agent view: the native side's whole state as the page sees it. It arrives as the
// reply of `agent_state` and of every agent command, and as the event "agent"; a new view
// always replaces the old one whole.

export type Phase = "pairing" | "acceptance" | "consent" | "main";

export interface ViewUser {
  displayName: string | null;
  memberKind: string | null;
  role: string | null;
  own: boolean;
  watchers: string[] | null;
}

/** The engine error as the native side renders it (code "engine"). */
export interface ViewError {
  code: string;
  errorCode?: string;
  key?: string;
  message?: string;
  retryAfter?: number;
  status?: number;
}

export interface UpdateNotice {
  update?: string;
  latestVersion?: string;
  recommendedBuild?: number;
  message?: string;
  storeUrl?: string;
}

export interface Holder {
  displayName?: string | null;
  email?: string | null;
}

export interface AudioOutput {
  route: string | null;
  name: string | null;
  model: string | null;
  headphones: boolean;
  running: boolean;
  listening: boolean;
}

export interface SoundLevel {
  db: number;
  low: number;
  high: number;
  level: "safe" | "caution" | "loud" | string;
}

export interface ListeningSummary {
  listenSec?: number | null;
  listenLimitSec?: number | null;
  listenLeftSec?: number | null;
  weekDosePct?: number | null;
}

export interface LivePosture {
  status: string;
  progress?: number;
  restless?: boolean;
  state?: string;
  band?: string;
  score?: number | null;
}

export interface AgentView {
  paired: boolean;
  phase: Phase | string;
  removed: boolean;
  user: ViewUser | null;
  online: boolean | null;
  socket: boolean;
  error: ViewError | null;
  update: UpdateNotice | null;
  holder: Holder | null;
  login: boolean;
  notifications: boolean | null;
  instantDb: number | null;
  output: AudioOutput | null;
  level: SoundLevel | null;
  summary: ListeningSummary | null;
  localWeekDosePct: number | null;
  posture: LivePosture | null;
  platform: string;
}

// Reading a view. The view comes from the native side, which passes some parts on as the
// service sent them (the member record's watchers, the holder, the summary): a value of an
// unexpected kind must not stop a screen from showing. `readView` keeps every member of the
// kind the page expects and puts a missing or wrong one at its "nothing" value.

type Fields = Record<string, unknown>;

function fields(value: unknown): Fields | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Fields) : null;
}

function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

function flag(value: unknown): boolean {
  return value === true;
}

function triState(value: unknown): boolean | null {
  return typeof value === "boolean" ? value : null;
}

function number(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

/** Every member read by its reader; null when the value is no object. */
function record<T extends object>(value: unknown, read: { [K in keyof T]: (value: unknown) => T[K] }): T | null {
  const source = fields(value);
  if (source === null) return null;
  const out: Partial<T> = {};
  for (const key of Object.keys(read) as Array<keyof T>) out[key] = read[key](source[key as string]);
  return out as T;
}

/** Only the members of the kind wanted, missing ones left out. */
function some<T extends object>(source: Fields, read: { [K in keyof T]: (value: unknown) => T[K] | null }): T {
  const out: Partial<T> = {};
  for (const key of Object.keys(read) as Array<keyof T>) {
    const value = read[key](source[key as string]);
    if (value !== null) out[key] = value;
  }
  return out as T;
}

/** The watchers' names: the texts of the list; anything else in it is left out. */
function watcherNames(value: unknown): string[] | null {
  return Array.isArray(value) ? value.filter((name): name is string => typeof name === "string") : null;
}

function readLevel(value: unknown): SoundLevel | null {
  const level = fields(value);
  if (level === null) return null;
  const [db, low, high] = [number(level.db), number(level.low), number(level.high)];
  if (db === null || low === null || high === null) return null;
  return { db, low, high, level: text(level.level) ?? "safe" };
}

function readPosture(value: unknown): LivePosture | null {
  const posture = fields(value);
  const status = text(posture?.status);
  if (posture === null || status === null) return null;
  return {
    status,
    ...some<Omit<LivePosture, "status">>(posture, {
      progress: number,
      restless: (v) => (typeof v === "boolean" ? v : null),
      state: text,
      band: text,
      score: number,
    }),
  };
}

/** A view of the page's kinds from whatever the native side sent. */
export function readView(value: unknown): AgentView {
  const view = fields(value) ?? {};
  const paired = flag(view.paired);
  const error = fields(view.error);
  const update = fields(view.update);
  const summary = fields(view.summary);
  return {
    paired,
    phase: text(view.phase) ?? (paired ? "main" : "pairing"),
    removed: flag(view.removed),
    user: record<ViewUser>(view.user, { displayName: text, memberKind: text, role: text, own: flag, watchers: watcherNames }),
    online: triState(view.online),
    socket: flag(view.socket),
    error:
      error === null
        ? null
        : {
            code: text(error.code) ?? "",
            ...some<Omit<ViewError, "code">>(error, { errorCode: text, key: text, message: text, retryAfter: number, status: number }),
          },
    update:
      update === null
        ? null
        : some<UpdateNotice>(update, { update: text, latestVersion: text, recommendedBuild: number, message: text, storeUrl: text }),
    holder: record<Holder>(view.holder, { displayName: text, email: text }),
    login: flag(view.login),
    notifications: triState(view.notifications),
    instantDb: number(view.instantDb),
    output: record<AudioOutput>(view.output, {
      route: text,
      name: text,
      model: text,
      headphones: flag,
      running: flag,
      listening: flag,
    }),
    level: readLevel(view.level),
    summary:
      summary === null
        ? null
        : some<ListeningSummary>(summary, { listenSec: number, listenLimitSec: number, listenLeftSec: number, weekDosePct: number }),
    localWeekDosePct: number(view.localWeekDosePct),
    posture: readPosture(view.posture),
    platform: text(view.platform) ?? "MACOS",
  };
}

/** Whether two values read from views are equal: equal primitives, or lists and records of equal members. */
function equalParts(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.hasOwn(b, key) && equalParts((a as Fields)[key], (b as Fields)[key]));
}

/**
 * `next` with each part that equals `previous`'s kept as `previous`'s own object, so that
 * what did not change keeps its identity; `previous` itself when nothing changed.
 */
export function keepUnchanged(previous: AgentView, next: AgentView): AgentView {
  const kept: Fields = {};
  let changed = false;
  for (const key of Object.keys(next) as Array<keyof AgentView>) {
    const same = equalParts(previous[key], next[key]);
    kept[key] = same ? previous[key] : next[key];
    changed ||= !same;
  }
  return changed ? (kept as unknown as AgentView) : previous;
}
