// The error of a human-verification challenge; its reason tells what went wrong.

/** A failed captcha action; `reason` is "timeout", "cancelled", "busy", "page:load", … */
export class CaptchaError extends Error {
  readonly reason: string;

  constructor(reason: string) {
    super(`CaptchaError(${reason})`);
    this.name = "CaptchaError";
    this.reason = reason;
  }
}
