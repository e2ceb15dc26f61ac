// Failures of the native side as the page sees them. Every agent command rejection becomes
// an `EngineFailure`; any failure maps to one of eleven message keys that the screens show.

import { CaptchaError } from "./captcha/error";
import type { Translator } from "./i18n/translator";

/** A failed service call: HTTP status (0 without an answer), dotted key and the rest. */
export class EngineFailure extends Error {
  readonly status: number;
  readonly key: string;
  readonly errorCode: string;
  readonly retryAfter: number;

  constructor(status: number, key: string, message: string, errorCode = "", retryAfter = 0) {
    super(message === "" ? key : message);
    this.name = "EngineFailure";
    this.status = status;
    this.key = key;
    this.errorCode = errorCode;
    this.retryAfter = retryAfter;
  }
}

function field<T>(value: unknown, fallback: T): T {
  return value === undefined || value === null ? fallback : (value as T);
}

/** Turns any rejection value into an `EngineFailure` (JSON text of an engine error or not). */
export function toEngineFailure(value: unknown): EngineFailure {
  if (value instanceof EngineFailure) return value;
  let parsed: unknown = value;
  if (typeof value === "string") {
    try {
      parsed = JSON.parse(value);
    } catch {
      return new EngineFailure(0, "", value);
    }
  }
  if (typeof parsed === "object" && parsed !== null && typeof (parsed as { code?: unknown }).code === "string") {
    const error = parsed as Record<string, unknown>;
    return new EngineFailure(
      Number(field(error.status, 0)),
      String(field(error.key, "")),
      String(field(error.message, "")),
      String(field(error.errorCode, "")),
      Number(field(error.retryAfter, 0)),
    );
  }
  return new EngineFailure(0, "", String(value));
}

export type ErrorMessageKey =
  | "errAbusive"
  | "errCaptcha"
  | "errCodeInvalid"
  | "errGeneric"
  | "errLoginManager"
  | "errNetwork"
  | "errNotYours"
  | "errPending"
  | "errRateLimited"
  | "errUncertain"
  | "errUpgrade";

const KEY_MESSAGES: ReadonlyArray<[readonly string[], ErrorMessageKey]> = [
  [["pairing.code.invalid", "pairing.code.share"], "errCodeInvalid"],
  [["auth.captcha.invalid"], "errCaptcha"],
  [["device.not.yours", "device.key.mismatch"], "errNotYours"],
  [["exception.rate.limited"], "errRateLimited"],
  [["text.abusive"], "errAbusive"],
  [["login.manager"], "errLoginManager"],
];

/** The message key for any failure; the error code is tested before status and key. */
export function errorMessageKey(failure: unknown): ErrorMessageKey {
  if (failure instanceof CaptchaError) return "errCaptcha";
  const f = toEngineFailure(failure);
  if (f.errorCode === "40003" || f.errorCode === "40005") return "errUncertain";
  if (f.errorCode === "40002" || f.errorCode === "90006") return "errPending";
  if (f.status === 0 && f.key === "network") return "errNetwork";
  if (f.status === 426) return "errUpgrade";
  for (const [keys, message] of KEY_MESSAGES) if (keys.includes(f.key)) return message;
  return "errGeneric";
}

/** The translated message for any failure. */
export function errorMessage(t: Translator, failure: unknown): string {
  return t(errorMessageKey(failure));
}
