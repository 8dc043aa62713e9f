// The strip at the top of each page: whether the bridge runs, whether this website is paired, and
// the pairing form. The bridge's own hints (BridgeError.hint) are shown as they come, so the player
// learns what to do ("start Quayline", "type the code shown in its window").
import { Bridge } from "quayline-client";

// The bridge at its default URL (defaultUrl, http://127.0.0.1:25580), with the token kept in
// localStorage.
export function createBridge() {
  return new Bridge();
}

export function errorText(err) {
  return err?.hint || err?.message || String(err);
}

// Shows the bridge's state in `root` and keeps it current. onChange(status) is called with every
// new status, e.g. to enable the page's buttons only while the bridge is usable.
export function mountBridgePanel(root, bridge, onChange = () => {}) {
  root.innerHTML = `
    <span class="bridge-state" data-state="unknown">Looking for Quayline…</span>
    <button class="start" type="button" hidden>Start Quayline</button>
    <form class="pair-form" hidden>
      <label>Pairing code <input name="code" inputmode="numeric" autocomplete="off" maxlength="6" pattern="[0-9]{6}" placeholder="123456" required></label>
      <button type="submit">Pair</button>
    </form>
    <button class="forget" type="button" hidden>Forget this bridge</button>
    <span class="pair-error" role="alert"></span>`;
  const state = root.querySelector(".bridge-state");
  const form = root.querySelector(".pair-form");
  const forget = root.querySelector(".forget");
  const startButton = root.querySelector(".start");
  const failure = root.querySelector(".pair-error");

  function show(status) {
    if (!status.running) {
      state.dataset.state = "not-running";
      state.textContent =
        status.error?.code === "bridge_unreachable" || !status.error
          ? "Quayline is not running: press Start Quayline (where it is installed), or start it on this computer yourself, and keep its window open."
          : errorText(status.error);
    } else if (status.state === "refused" || status.state === "browser_blocked") {
      // Running, but this page cannot pair: the bridge refuses it, or the browser blocks it.
      state.dataset.state = status.state;
      state.textContent = errorText(status.error);
    } else if (!status.paired) {
      state.dataset.state = "unpaired";
      state.textContent = status.staleToken
        ? errorText(status.error)
        : "Quayline is running. Type the pairing code shown in its window.";
    } else {
      state.dataset.state = "ready";
      state.textContent = `Quayline is running and paired (${status.protocol}).`;
    }
    // Quayline installed on this computer starts from its link; the browser asks the player first.
    startButton.hidden = status.state !== "not_running";
    form.hidden = !status.running || status.paired || status.state === "refused" || status.state === "browser_blocked";
    forget.hidden = !status.paired;
    onChange(status);
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    failure.textContent = "";
    const code = form.elements.code.value.trim();
    try {
      await bridge.pair(code);
      form.reset();
    } catch (err) {
      failure.textContent = errorText(err);
    }
    show(await bridge.status());
  });
  startButton.addEventListener("click", async () => {
    failure.textContent = "";
    startButton.disabled = true;
    state.textContent = "Starting Quayline… If your browser asks, allow it to open Quayline.";
    try {
      show(await bridge.start());
    } catch (err) {
      failure.textContent = errorText(err);
      show(await bridge.status());
    } finally {
      startButton.disabled = false;
    }
  });
  forget.addEventListener("click", async () => {
    bridge.forget();
    show(await bridge.status());
  });

  bridge.addEventListener("change", (event) => show(event.status));
  const start = () => {
    bridge.watch({ intervalMs: 2000 });
    bridge.status().then(show);
  };
  if (loopbackPage()) return start();
  // On a public site the first request makes the browser ask the player for local-network access,
  // so it waits for the player's click: the question then follows what they just did.
  const connect = document.createElement("button");
  connect.type = "button";
  connect.className = "connect";
  connect.textContent = "Connect to Quayline";
  state.textContent = "This page plays through Quayline on your computer.";
  state.after(connect);
  connect.addEventListener("click", () => {
    connect.remove();
    state.textContent = "Looking for Quayline…";
    start();
  });
}

function loopbackPage() {
  return ["localhost", "127.0.0.1", "[::1]"].includes(location.hostname);
}
