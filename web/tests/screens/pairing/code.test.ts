import { describe, expect, it } from "vitest";
import { formatPairingCode } from "../../../src/screens/pairing/code";

describe("formatPairingCode", () => {
  it.each([
    ["kestrova://pair?code=7k3m-q9tb&x=1", "7K3M-Q9TB"],
    ["https://kestrova.app/p?CODE=7k3mq9tb", "7K3M-Q9TB"],
    ["7k3m q9tb", "7K3M-Q9TB"],
    ["0O1ILU", ""],
    ["abcd", "ABCD"],
    ["abcde", "ABCD-E"],
    ["ABCD-", "ABCD"],
    ["7K3M-Q9TBXYZ", "7K3M-Q9TB"],
    ["7K3M-Q9TB2", "7K3M-Q9TB"],
    ["code=", "CDE"],
    ["äöü-7k", "7K"],
  ])("%j → %j", (raw, shown) => {
    expect(formatPairingCode(raw)).toBe(shown);
  });
});
