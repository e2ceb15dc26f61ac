import { act, fireEvent, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeModule, fake, flush } from "../../support/fakeBridge";
import { renderInEnglish } from "../../support/intl";
import { sampleView } from "../../support/view";

vi.mock("../../../src/shell/bridge", () => bridgeModule());

import { ConfirmHost } from "../../../src/layout/ConfirmHost";
import { component as SettingsScreen } from "../../../src/screens/settings/SettingsScreen";
import { unpairBodyKey } from "../../../src/screens/settings/SettingsScreen";
import { websitePage } from "../../../src/screens/settings/links";
import { setAgentView } from "../../../src/shell/agent";
import { appConfig } from "../../../src/shell/config";
import { loadSettings, setSettingsBackend } from "../../../src/shell/settings";
import type { AgentView } from "../../../src/shell/view";

const child = { displayName: "Mira", memberKind: "CHILD", role: "SLAVE", own: false, watchers: null };
const adult = { ...child, memberKind: "ADULT" };

async function show(view: AgentView) {
  setSettingsBackend({ entries: async () => [], set: async () => {} });
  await loadSettings();
  setAgentView(view);
  fake.answer = () => view;
  renderInEnglish(
    <>
      <SettingsScreen />
      <ConfirmHost />
    </>,
  );
  await act(flush);
}

const has = (text: string) => screen.queryByText(text) !== null;

describe("settings rows", () => {
  beforeEach(() => {
    fake.reset();
    Object.assign(appConfig, { version: "1.0.1", build: "11", websiteUrl: "https://kestrova.app" });
  });

  it.each([
    ["MACOS", true, "x-apple.systempreferences:com.apple.Notifications-Settings.extension"],
    ["WINDOWS", false, "ms-settings:notifications"],
  ])("on %s: posture reminders %s, notification settings at %s", async (platform, reminders, address) => {
    await show(sampleView({ platform, notifications: false, user: child }));
    expect(has("Posture reminders")).toBe(reminders);
    fireEvent.click(screen.getByRole("button", { name: "Open notification settings" }));
    expect(await fake.called("plugin:opener|open_url")).toEqual({ name: "plugin:opener|open_url", args: { url: address } });
  });

  it.each([
    [true, "On"],
    [null, "Off"],
  ])("notifications %s read %s without a button", async (notifications, text) => {
    await show(sampleView({ notifications }));
    expect(has(text)).toBe(true);
    expect(screen.queryByRole("button", { name: "Open notification settings" })).toBeNull();
  });

  it.each<[string, Partial<AgentView>, string | null, string[]]>([
    ["not paired", { paired: false, phase: "pairing", user: null }, null, []],
    ["a paired child", { user: child }, "Paired as", ["Unpair"]],
    ["a paired adult", { user: adult }, "Paired as", ["Withdraw my permission", "Unpair"]],
    ["an own computer", { user: { ...adult, own: true, role: "MASTER" } }, "Your own computer", ["Withdraw my permission", "Unpair"]],
  ])("%s", async (_, fields, pairedRow, accountButtons) => {
    await show(sampleView(fields));
    expect(has("Paired as")).toBe(pairedRow === "Paired as");
    expect(has("Your own computer")).toBe(pairedRow === "Your own computer");
    const buttons = screen.getAllByRole("button").map((button) => button.textContent);
    expect(buttons.filter((text) => text === "Withdraw my permission" || text === "Unpair")).toEqual(accountButtons);
  });

  it("shows the version with its build and the update state", async () => {
    await show(sampleView({ update: { update: "soft" } }));
    expect(has("Version 1.0.1 (11)")).toBe(true);
    expect(has("New version available")).toBe(true);
  });

  it("sends the login switch's new value and leaves the switch to the reply", async () => {
    await show(sampleView({ login: true }));
    fireEvent.click(screen.getByRole("switch", { name: "Open at login" }));
    await act(flush);
    expect(fake.calls.at(-1)).toEqual({ name: "agent_login_item", args: { on: false } });
  });

  it.each([
    ["login.manager", "Kestrova can’t open at login on this computer: it needs the user service manager (systemd --user), which isn’t running."],
    ["login.failed", "Something went wrong. Try again."],
  ])("says why the login switch stays off (%s)", async (key, message) => {
    await show(sampleView({ login: false }));
    fake.answer = () => Promise.reject(JSON.stringify({ code: "engine", status: 0, key, message: "native text" }));
    fireEvent.click(screen.getByRole("switch", { name: "Open at login" }));
    await act(flush);
    expect(has(message)).toBe(true);
    expect(screen.getByRole("switch", { name: "Open at login" }).getAttribute("aria-checked")).toBe("false");
  });

  it("disables the update check and both account buttons while the check runs, and shows its failure", async () => {
    let fail: (reason: unknown) => void = () => {};
    await show(sampleView({ user: adult }));
    fake.answer = () => new Promise((_, reject) => (fail = reject));
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await act(flush);
    for (const name of ["Check for updates", "Withdraw my permission", "Unpair"]) {
      expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(true);
    }
    await act(async () => fail(JSON.stringify({ code: "engine", status: 0, key: "network" })));
    await act(flush);
    expect(has("No connection. Check the internet and try again.")).toBe(true);
  });

  it.each([
    [child, "Unpair this computer? To connect again you’ll need a new code from your parent."],
    [adult, "Unpair this computer? To connect again you’ll need a new code."],
  ])("asks before unpairing %j", async (user, question) => {
    await show(sampleView({ user }));
    fireEvent.click(screen.getByRole("button", { name: "Unpair" }));
    await act(flush);
    expect(screen.getByRole("dialog").textContent).toContain(question);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await act(flush);
    expect(fake.calls.filter((call) => call.name === "agent_unpair")).toEqual([]);
  });
});

describe("unpairBodyKey", () => {
  it.each([
    [null, "unpairConfirm"],
    [child, "unpairConfirmChild"],
    [{ ...child, own: true }, "unpairConfirm"],
    [adult, "unpairConfirm"],
  ])("%j → %s", (user, key) => {
    expect(unpairBodyKey(user)).toBe(key);
  });
});

describe("websitePage", () => {
  it.each([
    ["/contact", "de", "https://kestrova.app/de/contact"],
    ["/legal/privacy", "pt", "https://kestrova.app/pt-br/legal/privacy"],
    ["/guide", "en", "https://kestrova.app/en/guide"],
  ])("%s in %s → %s", (path, language, address) => {
    appConfig.websiteUrl = "https://kestrova.app";
    expect(websitePage(path, language)).toBe(address);
  });
});
