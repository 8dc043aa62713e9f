// BridgeError: a failure with its code, the HTTP status when the page could
// read one, and the sentence to show the player.
import { errorCodes } from "./codes.js";

// A code read from an answer is looked up as an own property only: "__proto__"
// or "toString" is no code of ours.
export function knownCode(code) {
  return typeof code === "string" && Object.prototype.hasOwnProperty.call(errorCodes, code);
}

// The hint of a code's variant (codes.js), e.g. variantHint("connection_failed", "ping").
export const variantHint = (code, variant) => errorCodes[code].variants[variant].hint;

export class BridgeError extends Error {
  constructor(code, { status, hint, cause } = {}) {
    const text = hint ?? (knownCode(code) ? errorCodes[code] : errorCodes.unexpected_reply).hint;
    super(`${code}: ${text}`, cause === undefined ? undefined : { cause });
    this.name = "BridgeError";
    this.code = code;
    this.status = status;
    this.hint = text;
  }
}

// The error of an answer whose body names a code (unknown codes are unexpected_reply).
export function replyError(status, body) {
  return new BridgeError(knownCode(body.error) ? body.error : "unexpected_reply", { status });
}

// A relay refused with a Close frame: code 4000 + status, the error code as its reason.
export function refusalError(closeCode, reason) {
  return new BridgeError(knownCode(reason) ? reason : "unexpected_reply", { status: closeCode - 4000 });
}
