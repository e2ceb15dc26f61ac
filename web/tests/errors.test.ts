import { describe, expect, it } from "vitest";
import { CaptchaError } from "../src/captcha/error";
import { EngineFailure, errorMessage, errorMessageKey, toEngineFailure } from "../src/errors";
import type { Translator } from "../src/i18n/translator";
import englishTable from "../messages/en.json";

const engine = (fields: Record<string, unknown>) => JSON.stringify({ code: "engine", ...fields });

describe("toEngineFailure", () => {
  it("reads every field of the native error text", () => {
    const failure = toEngineFailure(
      engine({ errorCode: "40005", key: "exception.operation.uncertain", message: "lost", retryAfter: 3, status: 409 }),
    );
    expect(failure).toBeInstanceOf(EngineFailure);
    expect(failure).toMatchObject({ status: 409, key: "exception.operation.uncertain", message: "lost", errorCode: "40005", retryAfter: 3 });
  });

  it.each([
    ["an empty message, which becomes the key", engine({ status: 0, key: "network", message: "", errorCode: "", retryAfter: 0 }), { status: 0, key: "network", message: "network" }],
    ["missing and null fields", engine({ status: null }), { status: 0, key: "", message: "", errorCode: "", retryAfter: 0 }],
    ["plain text", "Command agent_pai not found", { status: 0, key: "", message: "Command agent_pai not found" }],
    ["an object whose code is a number", { code: 5, status: 500, key: "x" }, { status: 0, key: "", message: "[object Object]" }],
    ["JSON that is not an object", "42", { status: 0, key: "", message: "42" }],
  ])("%s", (_, value, expected) => {
    expect(toEngineFailure(value)).toMatchObject(expected);
  });

  it("returns an EngineFailure unchanged", () => {
    const failure = new EngineFailure(426, "app.outdated", "");
    expect(toEngineFailure(failure)).toBe(failure);
  });
});

describe("errorMessageKey", () => {
  it.each([
    [new CaptchaError("timeout"), "errCaptcha"],
    [new CaptchaError("configuration"), "errCaptcha"],
    [engine({ status: 409, key: "exception.operation.uncertain", errorCode: "40005" }), "errUncertain"],
    [engine({ status: 409, key: "x", errorCode: "40003" }), "errUncertain"],
    [engine({ status: 0, key: "network", errorCode: "40002" }), "errPending"],
    [engine({ status: 503, key: "x", errorCode: "90006" }), "errPending"],
    [engine({ status: 0, key: "network" }), "errNetwork"],
    [engine({ status: 0, key: "network.lost" }), "errGeneric"],
    [engine({ status: 426, key: "pairing.code.invalid" }), "errUpgrade"],
    [engine({ status: 406, key: "pairing.code.invalid" }), "errCodeInvalid"],
    [engine({ status: 400, key: "pairing.code.share" }), "errCodeInvalid"],
    [engine({ status: 0, key: "auth.captcha.invalid" }), "errCaptcha"],
    [engine({ status: 409, key: "device.not.yours" }), "errNotYours"],
    [engine({ status: 409, key: "device.key.mismatch" }), "errNotYours"],
    [engine({ status: 429, key: "exception.rate.limited" }), "errRateLimited"],
    [engine({ status: 400, key: "text.abusive" }), "errAbusive"],
    [engine({ status: 400, key: "Text.Abusive" }), "errGeneric"],
    [engine({ status: 0, key: "login.manager" }), "errLoginManager"],
    [engine({ status: 0, key: "login.failed" }), "errGeneric"],
    ["plain text", "errGeneric"],
    [undefined, "errGeneric"],
  ])("%j → %s", (failure, key) => {
    expect(errorMessageKey(failure)).toBe(key);
  });

  it("gives the translated text", () => {
    const t = ((key: string) => (englishTable as Record<string, string>)[key]) as Translator;
    expect(errorMessage(t, engine({ status: 0, key: "network" }))).toBe("No connection. Check the internet and try again.");
  });
});
