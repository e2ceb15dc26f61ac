import { describe, expect, it } from "vitest";
import { askConfirm, settleConfirm } from "../../src/layout/confirm";

const request = (title: string) => ({ title, body: "", action: "OK", cancel: "Cancel", danger: true });

describe("askConfirm", () => {
  it("answers a pending request with false when a second one arrives", async () => {
    const first = askConfirm(request("first"));
    const second = askConfirm(request("second"));
    expect(await first).toBe(false);
    settleConfirm(true);
    expect(await second).toBe(true);
  });

  it("ignores a settlement when nothing is pending", async () => {
    settleConfirm(true);
    const pending = askConfirm(request("third"));
    settleConfirm(false);
    settleConfirm(true);
    expect(await pending).toBe(false);
  });
});
