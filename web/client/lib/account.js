// The player's game account as the bridge shows it to this website. The
// account itself (its tokens) stays in the bridge; a page sees its state, the
// sign-in code while a sign-in it asked for runs, and the profile once the
// player has allowed this website.
import { BridgeError, knownCode } from "./errors.js";

export const accountStates = Object.freeze(["unavailable", "signed_out", "signing_in", "not_allowed", "ready"]);

// The account of a 200 answer to /account, /account/signin or /account/allow,
// or null when the answer is not one.
export function accountOf(body) {
  if (!accountStates.includes(body?.state)) return null;
  const account = { state: body.state };
  if (body.state === "ready") {
    if (typeof body.name !== "string" || typeof body.id !== "string") return null;
    account.name = body.name;
    account.id = body.id;
  }
  if (body.state === "signing_in" && typeof body.userCode === "string") {
    account.signIn = {
      verificationUri: String(body.verificationUri),
      userCode: body.userCode,
      expiresIn: Number(body.expiresIn),
    };
  }
  if (body.state === "not_allowed") account.permissionAsked = body.permission === "asked";
  if (body.state === "signed_out" && body.error !== undefined)
    account.error = new BridgeError(knownCode(body.error) ? body.error : "unexpected_reply");
  if (body.state === "unavailable") account.error = new BridgeError("online_play_unavailable");
  return account;
}
