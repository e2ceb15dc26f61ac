import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeModule, fake } from "../support/fakeBridge";

vi.mock("../../src/shell/bridge", () => bridgeModule());

import englishTable from "../../messages/en.json";
import type { Translator } from "../../src/i18n/translator";
import { showNotification, type NotificationRequest } from "../../src/shell/notifications";
import { loadSettings, setSettingsBackend } from "../../src/shell/settings";

const table = englishTable as Record<string, string>;
const t = Object.assign((key: string) => table[key] ?? key, {
  has: (key: string) => key in table,
  rich: (key: string) => table[key],
}) as Translator;

async function withNudges(on: boolean) {
  setSettingsBackend({ entries: async () => [["postureNudges", on]], set: async () => {} });
  await loadSettings();
}

describe("showNotification", () => {
  beforeEach(() => fake.reset());

  it.each<[string, NotificationRequest, boolean, { title: string; body: string } | null, string[]]>([
    ["a nudge", { kind: "nudge" }, true, { title: "Lift your head", body: "Sit up for a moment and relax your shoulders." }, []],
    ["a nudge with reminders off", { kind: "nudge" }, false, null, []],
    ["a known alert", { kind: "alert", id: "a1", type: "loud_long" }, true, { title: "Kestrova", body: "Loud for a long time" }, []],
    ["an alert of an unknown type", { kind: "alert", id: "a2", type: "aliens" }, true, { title: "Kestrova", body: "Event" }, []],
    ["an alert without a type", { kind: "alert", id: "a3" }, true, { title: "Kestrova", body: "Event" }, []],
  ])("%s", async (_, request, nudges, shown) => {
    await withNudges(nudges);
    fake.answer = (name) => (name === "plugin:notification|is_permission_granted" ? true : null);
    await showNotification(t, request);
    const notify = fake.calls.filter((call) => call.name === "plugin:notification|notify");
    expect(notify.map((call) => call.args.options)).toEqual(shown ? [shown] : []);
    if (!shown) expect(fake.calls).toEqual([]);
  });

  it("asks for permission once and shows nothing when it is refused", async () => {
    await withNudges(true);
    fake.answer = (name) => (name === "plugin:notification|request_permission" ? "denied" : false);
    await showNotification(t, { kind: "nudge" });
    expect(fake.names()).toEqual(["plugin:notification|is_permission_granted", "plugin:notification|request_permission"]);
  });

  it("shows the notification once permission is granted on request", async () => {
    await withNudges(true);
    fake.answer = (name) => (name === "plugin:notification|request_permission" ? "granted" : false);
    await showNotification(t, { kind: "alert", type: "night_use" });
    expect(fake.calls.at(-1)).toEqual({
      name: "plugin:notification|notify",
      args: { options: { title: "Kestrova", body: "Night use" } },
    });
  });
});
