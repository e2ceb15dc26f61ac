import { describe, expect, it } from "vitest";
import { choosePanel, showsReconnect, type PanelContent } from "../../src/layout/panel";
import { sampleView } from "../support/view";

describe("choosePanel", () => {
  const update = (kind: string | null) => (kind === null ? null : { update: kind });
  it.each<[string, string, string | null, PanelContent]>([
    ["/", "main", null, "route"],
    ["/", "pairing", null, "pairing"],
    ["/", "acceptance", null, "acceptance"],
    ["/", "consent", null, "consent"],
    ["/settings", "pairing", null, "settings"],
    ["/settings", "acceptance", null, "settings"],
    ["/settings", "main", null, "settings"],
    ["/", "main", "soft", "route"],
    ["/", "pairing", "soft", "pairing"],
    ["/", "pairing", "force", "forceUpdate"],
    ["/settings", "main", "force", "forceUpdate"],
    ["/", "consent", "force", "forceUpdate"],
  ])("route %s, phase %s, update %s → %s", (path, phase, kind, content) => {
    expect(choosePanel(path, sampleView({ phase, update: update(kind) }))).toBe(content);
  });
});

describe("showsReconnect", () => {
  const error = (status: number) => ({ code: "engine", status, key: "server", message: "Service busy" });
  it.each([
    ["an error while paired and offline", { error: error(503), paired: true, socket: false }, true],
    ["the channel up", { error: error(503), paired: true, socket: true }, false],
    ["not paired", { error: error(503), paired: false, socket: false }, false],
    ["a status 0 error", { error: error(0), paired: true, socket: false }, false],
    ["no error", { error: null, paired: true, socket: false }, false],
  ])("%s → %s", (_, fields, shown) => {
    expect(showsReconnect(sampleView(fields))).toBe(shown);
  });
});
