// Starting Quayline from a page. An installed Quayline (the Windows installer,
// the Debian package) opens the link quayline://start; the page follows it as
// a click would, the browser asks the player, and the bridge starts in its
// window. Browsers tell a page neither whether a program takes a link scheme
// nor what the player answered, so start() goes by what a page can see: the
// bridge answering, and whether the page lost the focus soon after it opened
// the link (to the browser's question or to Quayline's window).
import { abortReason } from "./abort.js";
import { BridgeError } from "./errors.js";

// The one link Quayline starts from; it carries no options.
export const startUrl = "quayline://start";

// Long enough for the browser's question or Quayline's window to appear.
const focusLossWindowMs = 3000;
// The first poll comes soon; later ones back off to this.
const firstPollMs = 250;
const maxPollMs = 2000;

// Follows the link as a click on it would. The page stays in place, whether a
// program takes the link or none does (Chromium and Firefox); a hidden frame
// would not do: Firefox blocks links to programs from frames.
export function openAsLink(url) {
  const link = document.createElement("a");
  link.href = url;
  link.click();
}

// Whether the page loses the focus or is hidden within windowMs from now.
function watchFocusLoss(windowMs) {
  const target = globalThis.window;
  let lost = false;
  const onLoss = () => {
    lost = true;
  };
  // A page that becomes visible (a tab opened in the background, say) has lost nothing.
  const onVisibility = () => {
    if (target.document.visibilityState === "hidden") lost = true;
  };
  target?.addEventListener("blur", onLoss);
  target?.document?.addEventListener("visibilitychange", onVisibility);
  const stop = () => {
    clearTimeout(timer);
    target?.removeEventListener("blur", onLoss);
    target?.document?.removeEventListener("visibilitychange", onVisibility);
  };
  const timer = setTimeout(stop, windowMs);
  return { lost: () => lost, stop };
}

function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener(
      "abort",
      () => {
        clearTimeout(timer);
        reject(abortReason(signal));
      },
      { once: true },
    );
  });
}

// Opens the start link and polls bridge.status() with back-off until the
// bridge answers (resolves with that status) or timeoutMs have passed. Then it
// rejects with start_not_allowed when the page lost the focus after the link
// (the browser asked, but the player declined, or Quayline did not start) and
// with start_link_not_registered when it did not (no program takes the link,
// so the browser showed nothing). A browser that blocks the page from this
// computer rejects at once with that status's error.
export async function startBridge(bridge, { signal, timeoutMs = 30000, open = openAsLink } = {}) {
  signal?.throwIfAborted();
  const focus = watchFocusLoss(focusLossWindowMs);
  open(startUrl);
  try {
    const deadline = Date.now() + timeoutMs;
    for (let wait = firstPollMs; ; wait = Math.min(2 * wait, maxPollMs)) {
      await sleep(Math.max(0, Math.min(wait, deadline - Date.now())), signal);
      const status = await bridge.status({ signal });
      if (status.running === true) return status;
      if (status.state === "blocked" || status.state === "insecure_page") throw status.error;
      if (Date.now() >= deadline)
        throw new BridgeError(focus.lost() ? "start_not_allowed" : "start_link_not_registered");
    }
  } finally {
    focus.stop();
  }
}
