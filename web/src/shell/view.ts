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
