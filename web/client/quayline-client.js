// quayline-client: what a game page needs to play through the Quayline bridge
// on the player's computer. Pairing and the stored token, a status probe, the
// destination check, and a relay socket to a game server, with errors a page
// can show the player. No dependencies; runs in browsers and in Node 18+ (give
// it a WebSocket class there).

export const protocol = "quayline-v3";
export const defaultUrl = "http://127.0.0.1:25580";

// The subprotocol a relay selects when it really opened. A refusal selects
// none (or the second one offered: Chromium fails a handshake that selects
// none when some were offered) and closes at once with 4000 + status and the
// error code as its reason.
const relayProtocol = "quayline.relay";
const refusalProtocol = "quayline.refusal";
// Whether relays ask for refusals as Close frames (bridges before that feature
// select no subprotocol, which Chromium and npm ws take as a failed handshake).
const refusalsAsClose = true;

// One plain sentence per failure, for the player. No prototype: a code read
// from an answer is looked up as an own property only.
const hints = Object.assign(Object.create(null), {
  bridge_unreachable: "Start Quayline on this computer, then try again.",
  network_permission_denied:
    "Your browser blocks this site from reaching Quayline: allow it in the site settings (the icon left of the address), \u201cApps on device\u201d in Chrome or \u201cAccess this device\u201d in Firefox, then try again.",
  permission_pending:
    "Your browser is waiting for your answer: allow this site to reach apps on this device in the prompt by the address bar (\u201cApps on device\u201d in Chrome's site settings, \u201cAccess this device\u201d in Firefox's), then try again.",
  https_required: "This site must use https to reach Quayline: open it with https:// (or tell its developer).",
  origin_rejected:
    "Quayline refused this website: if it was started with -origin for another website, restart it without.",
  pairing_required: "Pair this website: enter the 6-digit code shown in the Quayline window.",
  invalid_pairing_code: "That is not the code: enter the 6 digits shown in the Quayline window.",
  pairing_code_used_up: "That is not the code either, and this code is now used up: restart Quayline for a new one.",
  pairing_expired: "Restart Quayline to get a new pairing code.",
  pairing_limit: "Quayline is paired with too many websites: delete bridge-pairings.json beside it and restart it.",
  pairing_save_failed: "Quayline could not save the pairing: make sure its folder is writable, then try again.",
  invalid_address: "Check the server address and port.",
  online_mode_server:
    "This server is in online mode: it needs a game account, which a page cannot use. Choose a server in offline mode.",
  server_address_unavailable: "This server address was not found: check its spelling.",
  private_address_not_allowed:
    "Quayline only connects to servers on the internet, not to this computer or your home network.",
  connection_failed: "The server did not answer: it may be offline.",
  too_many_connections: "Too many game connections are open: close one, then try again.",
  connection_failed_or_busy: "The server did not answer, or too many game connections are open: try again in a moment.",
  relay_overflow: "The game server sent more than this page could take in, so the connection was closed: try again.",
  unexpected_reply: "Something else than Quayline answered on its port: close that program and restart Quayline.",
});

function knownCode(code) {
  return typeof code === "string" && Object.prototype.hasOwnProperty.call(hints, code);
}

const staleTokenHint =
  "Quayline no longer knows this website, perhaps because it was paired in another browser (it keeps one browser per website): enter the 6-digit code shown in its window (restart Quayline for a new one).";

// The pairing code allows this many attempts, wrong ones included.
const codeAttempts = 5;

export class BridgeError extends Error {
  constructor(code, { status, hint, cause } = {}) {
    const text = hint ?? (knownCode(code) ? hints[code] : hints.unexpected_reply);
    super(`${code}: ${text}`, cause === undefined ? undefined : { cause });
    this.name = "BridgeError";
    this.code = code;
    this.status = status;
    this.hint = text;
  }
}

// What status() reports, by the code of the error that stopped it.
const stateOfCode = Object.assign(Object.create(null), {
  bridge_unreachable: { state: "not_running", running: false },
  network_permission_denied: { state: "blocked", running: null },
  permission_pending: { state: "permission_prompt", running: null },
  https_required: { state: "insecure_page", running: null },
  origin_rejected: { state: "refused", running: true },
});

// localStorage can be missing (Node) or refuse access (sandboxed frames, some private modes).
function defaultStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function memoryStorage() {
  const items = new Map();
  return {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => items.set(key, String(value)),
    removeItem: (key) => items.delete(key),
  };
}

// A signal that aborts with the first of several (AbortSignal.any where it exists).
function anySignal(signals) {
  const list = signals.filter(Boolean);
  if (list.length === 1) return list[0];
  if (typeof AbortSignal.any === "function") return AbortSignal.any(list);
  const controller = new AbortController();
  for (const signal of list) {
    if (signal.aborted) {
      controller.abort(signal.reason);
      break;
    }
    signal.addEventListener("abort", () => controller.abort(signal.reason), { once: true });
  }
  return controller.signal;
}

function abortReason(signal) {
  return signal?.reason ?? new DOMException("This operation was aborted", "AbortError");
}

// Answers of the bridge are a few dozen bytes; anything longer is not the bridge.
const replyLimit = 16 * 1024;

async function readReply(response) {
  const declared = Number(response.headers.get("content-length"));
  if (declared > replyLimit) {
    await response.body?.cancel().catch(() => {});
    return null;
  }
  const chunks = [];
  let size = 0;
  if (response.body) {
    const reader = response.body.getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      size += value.byteLength;
      if (size > replyLimit) {
        await reader.cancel().catch(() => {});
        return null;
      }
      chunks.push(value);
    }
  }
  const bytes = new Uint8Array(size);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.byteLength;
  }
  try {
    const body = JSON.parse(new TextDecoder().decode(bytes));
    return body !== null && typeof body === "object" ? body : null;
  } catch {
    return null;
  }
}

class StatusEvent extends Event {
  constructor(status) {
    super("change");
    this.status = status;
  }
}

// Where the global is missing (Node before 19 has no CustomEvent), an Event that carries the
// one field of its init the kit uses.
const eventCarrying = (field) =>
  class extends Event {
    constructor(type, init = {}) {
      super(type);
      this[field] = init[field];
    }
  };
const DetailEvent = globalThis.CustomEvent ?? eventCarrying("detail");
const RelayMessageEvent = globalThis.MessageEvent ?? eventCarrying("data");

export class Bridge extends EventTarget {
  #url;
  #storage;
  #storageKey;
  #sharedStorage;
  #timeoutMs;
  #WebSocket;
  #fetch;
  #highWaterMark;
  #readLimit;
  #pingConcurrency;
  #pingsRunning = 0;
  #pingQueue = [];
  #wrongCodes = 0;
  #watchers = new Set();

  constructor({
    url = defaultUrl,
    storage = defaultStorage(),
    storageKey = "quaylineToken",
    timeoutMs = 5000,
    WebSocket = globalThis.WebSocket,
    fetch = globalThis.fetch,
    highWaterMark = 1024 * 1024,
    readLimit = 16 * 1024 * 1024,
    pingConcurrency = 6,
  } = {}) {
    super();
    const parsed = new URL(url);
    // The bridge accepts only the Host 127.0.0.1:25580; "localhost" would be
    // refused, and may resolve to ::1 where nothing listens.
    if (parsed.hostname === "localhost")
      throw new TypeError("use http://127.0.0.1:25580 as the bridge URL, not localhost");
    this.#url = parsed.origin;
    this.#sharedStorage = storage !== null && storage === defaultStorage();
    this.#storage = storage ?? memoryStorage();
    this.#storageKey = storageKey;
    this.#timeoutMs = timeoutMs;
    this.#WebSocket = WebSocket;
    this.#fetch = fetch.bind(globalThis);
    this.#highWaterMark = highWaterMark;
    this.#readLimit = readLimit;
    this.#pingConcurrency = Math.max(1, pingConcurrency);
  }

  get token() {
    return this.#storage.getItem(this.#storageKey);
  }

  // { state, running, paired, protocol, staleToken, error }. Never throws but
  // for an aborted signal (it rejects with the signal's reason).
  async status({ signal } = {}) {
    signal?.throwIfAborted();
    const token = this.token;
    try {
      const { status, body } = await this.#request("/health", {}, signal);
      if (status === 200 && body.loopback === true && typeof body.protocol === "string") {
        return { state: "ready", running: true, paired: true, protocol: body.protocol, staleToken: false };
      }
      const error = replyError(status, body);
      if (error.code === "pairing_required") {
        return {
          state: token === null ? "unpaired" : "stale_token",
          running: true,
          paired: false,
          protocol: null,
          staleToken: token !== null,
          error: this.#pairingError(token),
        };
      }
      if (error.code === "origin_rejected")
        return { state: "refused", running: true, paired: false, protocol: null, staleToken: false, error };
      return { state: "unexpected_reply", running: false, paired: false, protocol: null, staleToken: false, error };
    } catch (error) {
      if (signal?.aborted) throw abortReason(signal);
      const known = (error instanceof BridgeError && stateOfCode[error.code]) || {
        state: "not_running",
        running: false,
      };
      return { ...known, paired: false, protocol: null, staleToken: false, error };
    }
  }

  async pair(code, { signal } = {}) {
    const digits = String(code ?? "").trim();
    if (!/^[0-9]{6}$/.test(digits))
      throw new BridgeError("invalid_pairing_code", { hint: "Enter the 6 digits shown in the Quayline window." });
    const { status, body } = await this.#request(
      "/pair",
      {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ code: digits }),
      },
      signal,
    );
    if (status !== 200 || typeof body.token !== "string") {
      const error = replyError(status, body);
      // The bridge does not say how many attempts are left: count this page's.
      if (error.code === "invalid_pairing_code" && status === 401 && ++this.#wrongCodes >= codeAttempts) {
        throw new BridgeError("pairing_code_used_up", { status });
      }
      throw error;
    }
    this.#wrongCodes = 0;
    this.#storage.setItem(this.#storageKey, body.token);
    this.#wakeWatchers();
    return { protocol: body.protocol };
  }

  forget() {
    this.#storage.removeItem(this.#storageKey);
    this.#wakeWatchers();
  }

  // Resolves when the bridge would relay to host:port (it resolves the name, never connects).
  async check(host, port = 25565, { signal } = {}) {
    const { status, body } = await this.#request(`/api/multiplayer/check?${destination(host, port)}`, {}, signal);
    if (status === 200 && body.allowed === true) return true;
    if (status === 401) throw this.#pairingError(this.token);
    throw replyError(status, body);
  }

  // Polls /health while the page is visible and dispatches a "change" event
  // (event.status) whenever the state changes. The bridge offers no events of
  // its own. While the page is not ready the polls back off up to maxIntervalMs,
  // and come at once when the player returns to the tab or a tab pairs; the
  // tabs of one site share one poll. Stops with the signal, or with the
  // function it returns.
  watch(options = {}) {
    const {
      intervalMs = 2000,
      maxIntervalMs = 3 * intervalMs,
      signal,
    } = typeof options === "number" ? { intervalMs: options } : options;
    const watcher = new StatusWatcher(this, {
      intervalMs,
      maxIntervalMs: Math.max(intervalMs, maxIntervalMs),
      storageKey: this.#sharedStorage ? this.#storageKey : null,
      channelName: this.#sharedStorage ? `quayline-status ${this.#url} ${this.#storageKey}` : null,
      onStatus: (status) => this.dispatchEvent(new StatusEvent(status)),
      onStop: () => this.#watchers.delete(watcher),
    });
    this.#watchers.add(watcher);
    const stop = () => watcher.stop();
    if (signal?.aborted) stop();
    else {
      signal?.addEventListener("abort", stop, { once: true });
      watcher.start();
    }
    return stop;
  }

  #wakeWatchers() {
    for (const watcher of this.#watchers) watcher.wake();
  }

  // A relay socket to the game server host:port, returned at once; writes
  // wait for the relay to open. socket.opened tells whether it did.
  socket(host, port = 25565, { signal } = {}) {
    if (!this.#WebSocket) throw new TypeError("no WebSocket class: pass one as the WebSocket option");
    const url = new URL(`/ws?${destination(host, port)}`, this.#url.replace(/^http/, "ws"));
    if (refusalsAsClose) url.searchParams.set("refusal", "close");
    const token = this.token;
    if (token !== null) url.searchParams.set("token", token);
    const ws = refusalsAsClose
      ? new this.#WebSocket(url.href, [relayProtocol, refusalProtocol])
      : new this.#WebSocket(url.href);
    return new RelaySocket(ws, {
      whyRefused: () => this.#whyRefused(host, port),
      signal,
      highWaterMark: this.#highWaterMark,
      readLimit: this.#readLimit,
    });
  }

  // The same socket, once it is open; rejects with a BridgeError when it cannot open.
  async connect(host, port = 25565, options = {}) {
    const socket = this.socket(host, port, options);
    await socket.opened;
    return socket;
  }

  // The game's status ping through the relay: what a server list shows.
  // Resolves to the server's status object (version, players, description,
  // ...) plus latencyMs, the round trip of the ping packet. At most
  // pingConcurrency pings of this Bridge run at once; the others wait their
  // turn, and timeoutMs counts from the start of a ping's turn.
  async ping(host, port = 25565, { signal, timeoutMs = 10000 } = {}) {
    await this.#pingTurn(signal);
    try {
      return await this.#ping(host, port, signal, timeoutMs);
    } finally {
      this.#pingDone();
    }
  }

  // Pings a list of servers ({ host, port }) at the same limit; resolves, in
  // the list's order, to { host, port, status } or { host, port, error }.
  // onResult(result, index) is called as each one ends.
  pingAll(servers, { signal, timeoutMs, onResult } = {}) {
    return Promise.all(
      servers.map(async ({ host, port = 25565 }, index) => {
        let result;
        try {
          result = { host, port, status: await this.ping(host, port, { signal, timeoutMs }) };
        } catch (error) {
          if (signal?.aborted) throw abortReason(signal);
          result = { host, port, error };
        }
        onResult?.(result, index);
        return result;
      }),
    );
  }

  #pingTurn(signal) {
    signal?.throwIfAborted();
    if (this.#pingsRunning < this.#pingConcurrency) {
      this.#pingsRunning++;
      return Promise.resolve();
    }
    return new Promise((resolve, reject) => {
      const waiter = { resolve };
      const onAbort = () => {
        this.#pingQueue.splice(this.#pingQueue.indexOf(waiter), 1);
        reject(abortReason(signal));
      };
      waiter.resolve = () => {
        signal?.removeEventListener("abort", onAbort);
        resolve();
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      this.#pingQueue.push(waiter);
    });
  }

  #pingDone() {
    const next = this.#pingQueue.shift();
    if (next) next.resolve();
    else this.#pingsRunning--;
  }

  async #ping(host, port, signal, timeoutMs) {
    const timeout = new AbortController();
    const timer = setTimeout(
      () => timeout.abort(new DOMException("the status ping timed out", "TimeoutError")),
      timeoutMs,
    );
    const socket = this.socket(host, port, { signal: anySignal([signal, timeout.signal]) });
    const reader = packetReader(socket.readable);
    try {
      socket.write(handshakePacket(String(host), Number(port), 1));
      socket.write(packet(0x00));
      await socket.opened;
      const response = await reader.next();
      if (response.id !== 0x00) throw new Error(`unexpected status packet ${response.id}`);
      const status = JSON.parse(readString(response.body));
      const sent = Date.now();
      socket.write(packet(0x01, new Uint8Array(8)));
      const pong = await reader.next();
      if (pong.id === 0x01) status.latencyMs = Date.now() - sent;
      return status;
    } catch (error) {
      if (signal?.aborted) throw abortReason(signal);
      if (error instanceof BridgeError) throw error;
      throw new BridgeError("connection_failed", {
        hint: "The server did not answer the status ping: it may be offline or not a game server.",
        cause: error,
      });
    } finally {
      clearTimeout(timer);
      socket.close();
      // The bridge frees the relay's slot as it ends: give the turn back then,
      // or after a moment if the close handshake hangs.
      let wait;
      await Promise.race([
        socket.closed,
        new Promise((resolve) => {
          wait = setTimeout(resolve, 1000);
        }),
      ]);
      clearTimeout(wait);
    }
  }

  // A relay closed before its upgrade: the browser hides the bridge's answer
  // (gate refusals stay HTTP errors), so ask the bridge what it thinks of this
  // page and this destination.
  async #whyRefused(host, port) {
    const status = await this.status();
    if (status.error) return status.error;
    try {
      await this.check(host, port);
    } catch (error) {
      return error;
    }
    // A bridge that answers refusals as HTTP errors: a 502 and a 503 look the same to a page.
    return new BridgeError("connection_failed_or_busy");
  }

  #pairingError(token) {
    return new BridgeError("pairing_required", { status: 401, hint: token === null ? undefined : staleTokenHint });
  }

  async #request(path, init, signal) {
    // A page on plain http (other than this computer's own) can never reach
    // the bridge: Chromium refuses the request, and the bridge refuses such origins.
    if (globalThis.isSecureContext === false) throw new BridgeError("https_required");
    signal?.throwIfAborted();
    const token = this.token;
    const headers = { ...init.headers };
    if (token !== null && path !== "/pair") headers.Authorization = `Bearer ${token}`;
    const timeout = new AbortController();
    const timer = setTimeout(
      () => timeout.abort(new DOMException("no answer in time", "TimeoutError")),
      this.#timeoutMs,
    );
    const combined = anySignal([signal, timeout.signal]);
    try {
      let response;
      try {
        response = await this.#fetch(this.#url + path, { ...init, headers, signal: combined });
      } catch (cause) {
        if (signal?.aborted) throw abortReason(signal);
        throw await this.#unreachable(cause, timeout.signal.aborted);
      }
      let body;
      try {
        body = await readReply(response);
      } catch (cause) {
        if (signal?.aborted) throw abortReason(signal);
        body = null;
      }
      // An answer too long, too slow or not JSON is not the bridge's.
      if (body === null) return { status: response.status, body: { error: "unexpected_reply" } };
      return { status: response.status, body };
    } finally {
      clearTimeout(timer);
    }
  }

  // A failed fetch looks the same whatever the cause; tell apart what a page can.
  async #unreachable(cause, timedOut) {
    const permission = await localNetworkPermission();
    if (permission === "denied") return new BridgeError("network_permission_denied", { cause });
    // A request held while the browser asks the player never comes back.
    if (timedOut)
      return new BridgeError(permission === "prompt" ? "permission_pending" : "bridge_unreachable", { cause });
    // The gate's 403 carries no CORS headers, so the page cannot read it and
    // the fetch fails; an opaque request still shows that something answered.
    try {
      const probe = await this.#fetch(`${this.#url}/health`, {
        mode: "no-cors",
        signal: AbortSignal.timeout(this.#timeoutMs),
      });
      if (probe.type === "opaque") return new BridgeError("origin_rejected", { status: 403, cause });
    } catch {
      // nothing listens: fall through
    }
    return new BridgeError("bridge_unreachable", { cause });
  }
}

// One poll of /health for all the watchers of a site's tabs: a Web Lock lets
// one tab poll at a time, a BroadcastChannel gives the others its answer.
class StatusWatcher {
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

function destination(host, port) {
  return new URLSearchParams({ h: String(host), p: String(port) }).toString();
}

function replyError(status, body) {
  return new BridgeError(knownCode(body.error) ? body.error : "unexpected_reply", { status });
}

const loopbackHosts = new Set(["localhost", "127.0.0.1", "[::1]"]);

// The browser's local-network permission for reaching 127.0.0.1: "granted",
// "denied", "prompt", or null where the browser has none. Chromium and Firefox
// call it "loopback-network"; Chromium before 145 had one "local-network-access"
// for both loopback and the local network.
async function localNetworkPermission() {
  const permissions = globalThis.navigator?.permissions;
  // A page on this computer itself is never asked, whatever the setting reads.
  if (!permissions?.query || loopbackHosts.has(globalThis.location?.hostname)) return null;
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await permissions.query({ name })).state;
    } catch {
      // not a permission this browser knows
    }
  }
  return null;
}

// The few pieces of the game's protocol that a status ping needs.
const statusProtocolVersion = 769; // any version may ask for the status

function varInt(value) {
  const bytes = [];
  let rest = value >>> 0;
  do {
    bytes.push((rest & 0x7f) | (rest > 0x7f ? 0x80 : 0));
    rest >>>= 7;
  } while (rest);
  return bytes;
}

function packet(id, ...fields) {
  const body = [...varInt(id)];
  for (const field of fields) body.push(...field);
  return new Uint8Array([...varInt(body.length), ...body]);
}

function handshakePacket(host, port, nextState) {
  const name = new TextEncoder().encode(host);
  return packet(
    0x00,
    varInt(statusProtocolVersion),
    varInt(name.length),
    name,
    [(port >> 8) & 0xff, port & 0xff],
    varInt(nextState),
  );
}

function readVarInt(bytes, offset) {
  let value = 0;
  for (let i = 0; i < 5; i++) {
    if (offset + i >= bytes.length) return null;
    value |= (bytes[offset + i] & 0x7f) << (7 * i);
    if (!(bytes[offset + i] & 0x80)) return { value: value >>> 0, next: offset + i + 1 };
  }
  throw new Error("malformed VarInt");
}

function readString(bytes) {
  const length = readVarInt(bytes, 0);
  return new TextDecoder().decode(bytes.subarray(length.next, length.next + length.value));
}

// A status answer is at most 32767 characters of JSON (up to 4 bytes each).
const statusPacketLimit = 4 * 32767 + 16;

// Uncompressed packets (status never uses compression) from a byte stream.
function packetReader(readable) {
  const reader = readable.getReader();
  let buffered = new Uint8Array(0);
  return {
    async next() {
      for (;;) {
        const length = readVarInt(buffered, 0);
        if (length && length.value > statusPacketLimit) throw new Error(`a status packet of ${length.value} bytes`);
        if (length && buffered.length >= length.next + length.value) {
          const body = buffered.subarray(length.next, length.next + length.value);
          buffered = buffered.subarray(length.next + length.value);
          const id = readVarInt(body, 0);
          if (!id) throw new Error("an empty packet");
          return { id: id.value, body: body.subarray(id.next) };
        }
        const { value, done } = await reader.read();
        if (done) throw new Error("the relay ended before the server answered");
        const joined = new Uint8Array(buffered.length + value.length);
        joined.set(buffered);
        joined.set(value, buffered.length);
        buffered = joined;
      }
    },
  };
}

function bytesOf(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError("a relay carries bytes only (a text message would end it)");
}

// A relay to one game server: binary messages both ways over the bridge's
// WebSocket. Events: "open", "message" (a MessageEvent, data: Uint8Array),
// "close" (a CustomEvent, detail: the same value as closed).
export class RelaySocket extends EventTarget {
  #ws;
  #opened = false;
  #ended = false;
  #byPage = false;
  #endError;
  #highWaterMark;
  #readLimit;
  // Written before the relay opened.
  #queue = [];
  #queuedBytes = 0;
  // Received and not yet read from readable.
  #received = [];
  #receivedBytes = 0;
  #eventsOnly = false;
  #readable;
  #readableController;
  #pullWaiting = null;
  #writable;

  constructor(ws, { whyRefused, signal, highWaterMark = 1024 * 1024, readLimit = 16 * 1024 * 1024 } = {}) {
    super();
    this.#ws = ws;
    this.#highWaterMark = highWaterMark;
    this.#readLimit = readLimit;
    ws.binaryType = "arraybuffer";
    let settleOpened;
    this.opened = new Promise((resolve, reject) => {
      settleOpened = { resolve, reject };
    });
    this.opened.catch(() => {});
    let settleClosed;
    this.closed = new Promise((resolve) => {
      settleClosed = resolve;
    });
    const onAbort = () => {
      this.#byPage = true;
      ws.close();
    };
    if (signal?.aborted) queueMicrotask(onAbort);
    signal?.addEventListener("abort", onAbort, { once: true });

    ws.onopen = () => {
      // Without the relay's subprotocol the upgrade was a refusal: its Close follows.
      if (refusalsAsClose && ws.protocol !== relayProtocol) return;
      this.#opened = true;
      for (const bytes of this.#queue) ws.send(bytes);
      this.#queue = [];
      this.#queuedBytes = 0;
      settleOpened.resolve(this);
      this.dispatchEvent(new Event("open"));
    };
    ws.onmessage = (event) => {
      if (typeof event.data === "string" || !this.#opened || this.#ended || this.#endError) return;
      const data = new Uint8Array(event.data);
      if (this.#readable || !this.#eventsOnly) this.#take(data);
      this.dispatchEvent(new RelayMessageEvent("message", { data }));
    };
    ws.onerror = () => {}; // the close event follows and says more
    ws.onclose = async (event) => {
      this.#ended = true;
      signal?.removeEventListener("abort", onAbort);
      const by = this.#byPage ? "page" : "bridge";
      let why;
      if (!this.#opened) {
        let error;
        if (this.#byPage) error = abortReason(signal);
        else if (event.code >= 4000 && event.code <= 4999 && event.reason)
          error = refusalError(event.code, event.reason);
        else error = await whyRefused();
        why = { by, code: event.code, reason: event.reason, error };
        settleOpened.reject(error);
      } else {
        // 1006 without a close frame: the game server ended, or the first
        // packet was refused or came too late; 1009: a message over 8 MiB.
        why = { by, code: event.code, reason: event.reason };
        if (this.#endError) why.error = this.#endError;
      }
      this.#queue = [];
      this.#queuedBytes = 0;
      this.#endReadable();
      settleClosed(why);
      this.dispatchEvent(new DetailEvent("close", { detail: why }));
    };
  }

  get isOpen() {
    return this.#opened && !this.#ended && this.#ws.readyState === 1;
  }

  // Bytes written and not yet sent: queued before the relay opened, then the WebSocket's own buffer.
  get bufferedAmount() {
    return this.#queuedBytes + (this.#opened ? (this.#ws.bufferedAmount ?? 0) : 0);
  }

  // Bytes written before the relay opens wait, in order, until it does (as
  // copies: callers may reuse their buffers). Like a Node stream: true while
  // bufferedAmount stays under the high-water mark, false once it reaches it
  // (the bytes are taken all the same: await drained() before writing more)
  // and false, taking nothing, once the relay has ended.
  write(data) {
    const bytes = bytesOf(data);
    if (this.#ended || this.#ws.readyState > 1) return false;
    if (!this.#opened) {
      this.#queue.push(new Uint8Array(bytes));
      this.#queuedBytes += bytes.byteLength;
    } else {
      this.#ws.send(bytes);
    }
    return this.bufferedAmount < this.#highWaterMark;
  }

  // Resolves once bufferedAmount is under the high-water mark; rejects once the relay is closing.
  drained() {
    return new Promise((resolve, reject) => {
      const check = (waitMs) => {
        if (this.#ended || this.#ws.readyState > 1) reject(new Error("the relay has ended"));
        else if (this.bufferedAmount < this.#highWaterMark) resolve();
        // A WebSocket tells nothing when its buffer empties: look again soon.
        else setTimeout(() => check(Math.min(waitMs * 2, 50)), waitMs);
      };
      check(1);
    });
  }

  close() {
    if (this.#ended) return;
    this.#byPage = true;
    this.#ws.close(1000);
  }

  // A page that listens to "message" before taking readable reads by events:
  // nothing is kept for readable until it is taken.
  addEventListener(type, listener, options) {
    if (type === "message" && !this.#readable) {
      this.#eventsOnly = true;
      this.#received = [];
      this.#receivedBytes = 0;
    }
    super.addEventListener(type, listener, options);
  }

  // Bytes from the game server, from the first whenever it is taken (unless
  // "message" listeners came first). A page cannot slow the server down: past
  // readLimit unread bytes the relay ends with a relay_overflow error.
  get readable() {
    this.#readable ??= new ReadableStream(
      {
        start: (controller) => {
          this.#readableController = controller;
        },
        pull: (controller) => {
          if (this.#received.length) {
            const data = this.#received.shift();
            this.#receivedBytes -= data.byteLength;
            controller.enqueue(data);
            return undefined;
          }
          if (this.#endError) return controller.error(this.#endError);
          if (this.#ended) return controller.close();
          return new Promise((resolve) => {
            this.#pullWaiting = resolve;
          });
        },
        cancel: () => {
          this.#received = [];
          this.#receivedBytes = 0;
          this.close();
        },
      },
      { highWaterMark: 0 },
    );
    return this.#readable;
  }

  #take(data) {
    if (this.#pullWaiting) {
      const wake = this.#pullWaiting;
      this.#pullWaiting = null;
      this.#readableController.enqueue(data);
      wake();
      return;
    }
    this.#received.push(data);
    this.#receivedBytes += data.byteLength;
    if (this.#receivedBytes > this.#readLimit) {
      this.#endError = new BridgeError("relay_overflow");
      this.#received = [];
      this.#receivedBytes = 0;
      this.#byPage = true;
      this.#ws.close(1000);
      this.#endReadable();
    }
  }

  // Ends a pending read: what is still unread stays readable.
  #endReadable() {
    if (!this.#pullWaiting && !this.#endError) return;
    const wake = this.#pullWaiting;
    this.#pullWaiting = null;
    try {
      if (this.#endError) this.#readableController?.error(this.#endError);
      else if (wake) this.#readableController.close();
    } catch {
      // already cancelled by its reader
    }
    wake?.();
  }

  get writable() {
    this.#writable ??= new WritableStream({
      write: async (chunk) => {
        if (!this.write(chunk)) await this.drained();
      },
      close: () => this.close(),
      abort: () => this.close(),
    });
    return this.#writable;
  }

  // A Node-style duplex stream over this socket, for game libraries bundled
  // for the browser (Duplex from the bundle's "stream" / readable-stream). It
  // emits "connect" once the relay is open, so with minecraft-protocol use
  //   createClient({ ..., connect: (client) => client.setSocket(socket.toDuplex(Duplex)) })
  // and not its `stream` option, which announces the connection at once.
  // It reads through readable and writes through write(), both with backpressure.
  toDuplex(Duplex) {
    const socket = this;
    const reader = this.readable.getReader();
    let reading = false;
    const pump = async () => {
      reading = true;
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (duplex.destroyed) return;
          if (done) {
            duplex.push(null);
            return;
          }
          if (!duplex.push(value)) return;
        }
      } catch (error) {
        if (!duplex.destroyed) duplex.destroy(error);
      } finally {
        reading = false;
      }
    };
    const duplex = new Duplex({
      read() {
        if (!reading) pump();
      },
      write(chunk, _encoding, callback) {
        // Writes after the relay ended are dropped, as a closed socket's are.
        if (socket.write(chunk) || socket.#ended) callback();
        else
          socket.drained().then(
            () => callback(),
            () => callback(),
          );
      },
      final(callback) {
        socket.close();
        callback();
      },
      destroy(error, callback) {
        socket.close();
        callback(error);
      },
    });
    this.opened.then(
      () => duplex.emit("connect"),
      (error) => duplex.destroy(error),
    );
    // A relay ended for reading too slowly errs the duplex at once, read or not.
    this.closed.then(({ error }) => {
      if (this.#endError && error === this.#endError && !duplex.destroyed) duplex.destroy(error);
    });
    return duplex;
  }
}

function refusalError(closeCode, reason) {
  return new BridgeError(knownCode(reason) ? reason : "unexpected_reply", { status: closeCode - 4000 });
}
