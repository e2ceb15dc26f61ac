import type { AgentView } from "../../src/shell/view";

/** A paired member's view in phase "main" with nothing special in it; override per test. */
export function sampleView(overrides: Partial<AgentView> = {}): AgentView {
  return {
    paired: true,
    phase: "main",
    removed: false,
    user: { displayName: "Mira", memberKind: "CHILD", role: "SLAVE", own: false, watchers: null },
    online: true,
    socket: true,
    error: null,
    update: null,
    holder: null,
    login: true,
    notifications: true,
    instantDb: 80,
    output: null,
    level: null,
    summary: null,
    localWeekDosePct: null,
    posture: null,
    platform: "MACOS",
    ...overrides,
  };
}
