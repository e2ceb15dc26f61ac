import { act, fireEvent, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeModule, fake, flush } from "../support/fakeBridge";
import { renderInEnglish } from "../support/intl";
import { sampleView } from "../support/view";

vi.mock("../../src/shell/bridge", () => bridgeModule());

import { ConfirmHost } from "../../src/layout/ConfirmHost";
import { AcceptanceScreen, watcherNames } from "../../src/screens/AcceptanceScreen";
import { consentContent } from "../../src/screens/ConsentScreen";
import { setAgentView } from "../../src/shell/agent";
import type { AgentView } from "../../src/shell/view";

const user = (memberKind: string | null, watchers: string[] | null = null) => ({
  displayName: "Mira",
  memberKind,
  role: "SLAVE",
  own: false,
  watchers,
});

describe("consentContent", () => {
  it.each<[string, Partial<AgentView>, boolean, string[]]>([
    ["an adult on a Mac", { user: user("ADULT") }, true, ["consentPoint1", "consentPoint2", "consentPoint3", "consentPoint4"]],
    ["a child on a Mac", { user: user("CHILD") }, false, ["consentPoint1", "consentPoint2", "consentPoint3", "consentPoint4"]],
    ["no user", { user: null }, false, ["consentPoint1", "consentPoint2", "consentPoint3", "consentPoint4"]],
    ["an adult on Windows", { user: user("ADULT"), platform: "WINDOWS" }, true, ["consentPoint1", "consentPoint2", "consentPoint4"]],
  ])("%s", (_, fields, adult, points) => {
    expect(consentContent(sampleView(fields))).toEqual({ adult, points });
  });
});

describe("watcherNames", () => {
  it.each([
    [null, "en-US", null],
    [[], "en-US", null],
    [["Jonas"], "en-US", { names: "Jonas", count: 1 }],
    [["Jonas", "Elena"], "en-US", { names: "Jonas and Elena", count: 2 }],
    [["Jonas", "Elena", "Paul"], "en-US", { names: "Jonas, Elena, and Paul", count: 3 }],
    [["Jonas", "Elena", "Paul"], "de-DE", { names: "Jonas, Elena und Paul", count: 3 }],
    [["Jonas", "Elena"], "", { names: "Jonas and Elena", count: 2 }],
  ])("%j in %s → %j", (watchers, locale, names) => {
    expect(watcherNames(sampleView({ user: user("ADULT", watchers) }), locale)).toEqual(names);
  });
});

describe("AcceptanceScreen", () => {
  beforeEach(() => fake.reset());

  async function show() {
    setAgentView(sampleView({ phase: "acceptance", user: user("ADULT", ["Jonas"]) }));
    renderInEnglish(
      <>
        <AcceptanceScreen />
        <ConfirmHost />
      </>,
    );
    await act(flush);
  }

  it("names the watchers and ignores a second press while accepting", async () => {
    let finish: (view: AgentView) => void = () => {};
    fake.answer = () => new Promise((resolve) => (finish = resolve));
    await show();
    expect(screen.getByText("Jonas will see:")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Accept" }));
    await act(flush);
    fireEvent.click(screen.getByRole("button", { name: "Accept" }));
    fireEvent.click(screen.getByRole("button", { name: "Decline" }));
    await act(flush);
    expect(fake.names()).toEqual(["agent_accept"]);
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => finish(sampleView({ phase: "main" })));
  });

  it("shows a failed accept as a message and lets both buttons work again", async () => {
    fake.answer = () => {
      throw JSON.stringify({ code: "engine", status: 429, key: "exception.rate.limited" });
    };
    await show();
    fireEvent.click(screen.getByRole("button", { name: "Accept" }));
    await act(() => flush(10));
    expect(screen.getByText("Too many tries. Wait a minute and try again.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Decline" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("withdraws only when the decline is confirmed", async () => {
    fake.answer = () => sampleView({ paired: false, phase: "pairing", removed: true });
    await show();
    fireEvent.click(screen.getByRole("button", { name: "Decline" }));
    await act(flush);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await act(flush);
    expect(fake.calls).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Decline" }));
    await act(flush);
    expect(screen.getByRole("dialog").textContent).toContain("This can’t be undone.");
    fireEvent.click(screen.getByRole("button", { name: "Delete my account and data" }));
    await act(() => flush(10));
    expect(fake.names()).toEqual(["agent_withdraw"]);
  });
});
