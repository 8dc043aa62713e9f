// Bridge.watch(): polls the bridge's status while the page is visible, backs
// off while it is not ready, and shares one poll between a site's tabs.
import { BridgeError, knownCode } from "./errors.js";

// One poll of /health for all the watchers of a site's tabs: a Web Lock lets
// one tab poll at a time, a BroadcastChannel gives the others its answer.
export class StatusWatcher {
  #bridge;
  #intervalMs;
  #maxIntervalMs;
  #onStatus;
  #onStop;
  #channel = null;
  #channelName;
  #last = null;
  #notReady = 0;
  #lastPollAt = -Infinity;
  #timer;
  #stopped = false;
  #polling = false;
  #listeners = [];

  #storageKey;

  constructor(bridge, { intervalMs, maxIntervalMs, storageKey, channelName, onStatus, onStop }) {
    this.#bridge = bridge;
    this.#storageKey = storageKey;
    this.#intervalMs = intervalMs;
    this.#maxIntervalMs = maxIntervalMs;
    this.#channelName = channelName;
    this.#onStatus = onStatus;
    this.#onStop = onStop;
  }

  start() {
    const shared = this.#channelName && typeof BroadcastChannel === "function" && globalThis.navigator?.locks?.request;
    if (shared) {
      this.#channel = new BroadcastChannel(this.#channelName);
      this.#channel.onmessage = (event) => this.#received(event.data);
    }
    const document = globalThis.document;
    const wake = () => this.wake();
    const onVisible = () => {
      if (document.visibilityState === "visible") this.wake();
    };
    // Another tab paired or forgot.
    const onStorage = (event) => {
      if (event.key === this.#storageKey) this.wake();
    };
    // The player comes back from starting Quayline or answering a prompt.
    for (const [target, type, listener] of [
      [document, "visibilitychange", onVisible],
      [globalThis.window, "focus", wake],
      [globalThis.window, "storage", onStorage],
    ]) {
      if (!target?.addEventListener) continue;
      target.addEventListener(type, listener);
      this.#listeners.push(() => target.removeEventListener(type, listener));
    }
    this.#poll();
  }

  stop() {
    if (this.#stopped) return;
    this.#stopped = true;
    clearTimeout(this.#timer);
    this.#channel?.close();
    for (const remove of this.#listeners) remove();
    this.#onStop();
  }

  // Polls now, unless a poll ran a moment ago.
  wake() {
    if (this.#stopped) return;
    if (performance.now() - this.#lastPollAt < Math.min(this.#intervalMs, 500)) {
      this.#schedule(Math.min(this.#intervalMs, 500));
      return;
    }
    this.#notReady = 0;
    this.#schedule(0);
  }

  #delay() {
    if (this.#last?.state === "ready") return this.#intervalMs;
    return Math.min(this.#maxIntervalMs, this.#intervalMs * 2 ** Math.max(0, this.#notReady - 1));
  }

  #schedule(delayMs) {
    clearTimeout(this.#timer);
    if (!this.#stopped) this.#timer = setTimeout(() => this.#poll(), delayMs);
  }

  async #poll() {
    if (this.#stopped || this.#polling) return;
    if (globalThis.document?.visibilityState === "hidden") return; // visibilitychange wakes it
    this.#polling = true;
    try {
      if (this.#channel) {
        // Another tab holding the lock is polling: its answer comes on the channel.
        await globalThis.navigator.locks.request(this.#channelName, { ifAvailable: true }, async (lock) => {
          if (!lock || this.#stopped) return;
          const status = await this.#bridge.status();
          this.#channel?.postMessage(shareable(status));
          this.#apply(status);
        });
      } else {
        this.#apply(await this.#bridge.status());
      }
    } finally {
      this.#polling = false;
    }
    this.#schedule(this.#delay());
  }

  #received(data) {
    if (this.#stopped || typeof data?.state !== "string") return;
    this.#apply(fromShared(data));
    this.#schedule(this.#delay());
  }

  #apply(status) {
    this.#lastPollAt = performance.now();
    this.#notReady = status.state === "ready" ? 0 : this.#notReady + 1;
    if (this.#stopped) return;
    const changed = !this.#last || this.#last.state !== status.state || this.#last.protocol !== status.protocol;
    this.#last = status;
    if (changed) this.#onStatus(status);
  }
}

// A status as it crosses to other tabs: plain data, the error by its parts.
function shareable(status) {
  const { error, ...rest } = status;
  return error ? { ...rest, error: { code: error.code, status: error.status, hint: error.hint } } : rest;
}

function fromShared(data) {
  const { error, ...rest } = data;
  if (!error) return rest;
  const code = knownCode(error.code) ? error.code : "unexpected_reply";
  return {
    ...rest,
    error: new BridgeError(code, {
      status: error.status,
      hint: typeof error.hint === "string" ? error.hint : undefined,
    }),
  };
}
