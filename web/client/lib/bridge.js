// Bridge: pairing and the stored token, the status probe, the destination
// check, relay sockets and status pings, and the player's game account,
// against the Quayline bridge on the player's computer.
import { abortReason, anySignal, timeoutSignal } from "./abort.js";
import { accountOf } from "./account.js";
import { BridgeError, replyError, variantHint } from "./errors.js";
import { StatusEvent } from "./events.js";
import { TaskQueue } from "./queue.js";
import { RelaySocket, relayProtocols } from "./relay-socket.js";
import { readReply } from "./reply.js";
import { loadProbeImage, localNetworkPermission } from "./browser-probes.js";
import { startBridge, startUrl } from "./start.js";
import { defaultStorage, memoryStorage } from "./storage.js";
import { statusPing } from "./status-ping.js";
import { StatusWatcher } from "./status-watcher.js";

export const protocol = "quayline-v3";

// The bridge's own limit on its call to Microsoft for a sign-in code is 10 s.
const signInStartMs = 15000;

function delay(ms, signal) {
  return new Promise((resolve, reject) => {
    signal?.throwIfAborted();
    const timer = setTimeout(done, ms);
    function done() {
      signal?.removeEventListener("abort", aborted);
      resolve();
    }
    function aborted() {
      clearTimeout(timer);
      reject(abortReason(signal));
    }
    signal?.addEventListener("abort", aborted, { once: true });
  });
}
export const defaultUrl = "http://127.0.0.1:25580";

// The pairing code allows this many attempts, wrong ones included.
const codeAttempts = 5;

// What status() reports, by the code of the error that stopped it.
const stateOfCode = Object.assign(Object.create(null), {
  bridge_unreachable: { state: "not_running", running: false },
  network_permission_denied: { state: "blocked", running: null },
  permission_pending: { state: "permission_prompt", running: null },
  https_required: { state: "insecure_page", running: null },
  origin_rejected: { state: "refused", running: true },
  browser_blocks_bridge: { state: "browser_blocked", running: true },
  port_in_use: { state: "unexpected_reply", running: false },
});

// A WebSocket the browser would not even make: closed, it errs once its handlers are set.
function refusedWebSocket() {
  const ws = { readyState: 3, protocol: "", bufferedAmount: 0, send() {}, close() {} };
  setTimeout(() => ws.onerror?.(new Event("error")), 0);
  return ws;
}

function destination(host, port) {
  return new URLSearchParams({ h: String(host), p: String(port) }).toString();
}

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
  #pings;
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
    this.#pings = new TaskQueue(pingConcurrency);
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
      throw new BridgeError("invalid_pairing_code", { hint: variantHint("invalid_pairing_code", "notSixDigits") });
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

  // The game account as the bridge shows it to this website: { state, name,
  // id, signIn, permissionAsked, error } (see account.js). Never a token.
  async account({ signal } = {}) {
    return this.#accountRequest("/account", {}, signal);
  }

  // Starts the sign-in to the game account (the bridge shows the code on its
  // console too) and resolves with the account once the player has signed in
  // at Microsoft's page; rejects with a BridgeError that names why not.
  // onCode({ verificationUri, userCode, expiresIn }) gets the code to show.
  async signIn({ signal, onCode, intervalMs = 2000 } = {}) {
    // The bridge answers once Microsoft has given it the code: a shorter
    // limit would fail a sign-in that goes on.
    const startLimitMs = Math.max(this.#timeoutMs, signInStartMs);
    let account = await this.#accountRequest("/account/signin", { method: "POST" }, signal, startLimitMs);
    let shown = false;
    for (;;) {
      if (account.signIn && !shown) {
        shown = true;
        onCode?.(account.signIn);
      }
      if (account.state !== "signing_in") break;
      await delay(intervalMs, signal);
      account = await this.#accountRequest("/account", {}, signal);
    }
    if (account.state === "signed_out") throw account.error ?? new BridgeError("account_signed_out");
    if (account.state === "unavailable") throw account.error;
    return account;
  }

  // Without a code: asks the bridge to show a permission code for this
  // website on its console. With the code the player read there: allows this
  // website to use the game account. Resolves with the account.
  async allowAccount(code, { signal } = {}) {
    let body = "{}";
    if (code !== undefined && code !== null) {
      const digits = String(code).trim();
      if (!/^[0-9]{6}$/.test(digits)) throw new BridgeError("invalid_permission_code");
      body = JSON.stringify({ code: digits });
    }
    const init = { method: "POST", headers: { "Content-Type": "application/json" }, body };
    return this.#accountRequest("/account/allow", init, signal);
  }

  async #accountRequest(path, init, signal, timeoutMs) {
    const { status, body } = await this.#request(path, init, signal, timeoutMs);
    const account = status === 200 ? accountOf(body) : null;
    if (account) return account;
    if (status === 401 && body.error === "pairing_required") throw this.#pairingError(this.token);
    if (status === 200) throw new BridgeError("unexpected_reply", { status });
    throw replyError(status, body);
  }

  // The link that starts an installed Quayline, for a page's own <a href>.
  get startUrl() {
    return startUrl;
  }

  // Opens the start link (call it from the player's click) and resolves with
  // the status once the bridge answers; rejects with start_link_not_registered
  // or start_not_allowed after timeoutMs (start.js says how it tells them apart).
  start({ signal, timeoutMs = 30000 } = {}) {
    return startBridge(this, { signal, timeoutMs });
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
  // wait for the relay to open. socket.opened tells whether it did. With
  // account, the bridge logs in with the player's account (see account()).
  socket(host, port = 25565, { signal, account = false } = {}) {
    if (!this.#WebSocket) throw new TypeError("no WebSocket class: pass one as the WebSocket option");
    const url = new URL(`/ws?${destination(host, port)}`, this.#url.replace(/^http/, "ws"));
    url.searchParams.set("refusal", "close");
    if (account) url.searchParams.set("account", "1");
    const token = this.token;
    if (token !== null) url.searchParams.set("token", token);
    let ws;
    try {
      ws = new this.#WebSocket(url.href, relayProtocols);
    } catch {
      // WebKit refuses a secure page's ws:// to this computer in the constructor
      // (a SecurityError): the relay ends at once, and why is asked as for any refusal.
      ws = refusedWebSocket();
    }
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
    return this.#pings.run(
      () =>
        statusPing((pingSignal) => this.socket(host, port, { signal: pingSignal }), host, port, { signal, timeoutMs }),
      signal,
    );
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
    return new BridgeError("pairing_required", {
      status: 401,
      hint: token === null ? undefined : variantHint("pairing_required", "staleToken"),
    });
  }

  async #request(path, init, signal, timeoutMs = this.#timeoutMs) {
    // A page on plain http (other than this computer's own) can never reach
    // the bridge: Chromium refuses the request, and the bridge refuses such origins.
    if (globalThis.isSecureContext === false) throw new BridgeError("https_required");
    signal?.throwIfAborted();
    const token = this.token;
    const headers = { ...init.headers };
    if (token !== null && path !== "/pair") headers.Authorization = `Bearer ${token}`;
    const timeout = timeoutSignal(timeoutMs, "no answer in time");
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
      timeout.clear();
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
    // the fetch fails; an opaque request still shows that something answered,
    // and the probe image whether that was Quayline.
    let answered = false;
    try {
      const probe = await this.#fetch(`${this.#url}/health`, {
        mode: "no-cors",
        signal: AbortSignal.timeout(this.#timeoutMs),
      });
      answered = probe.type === "opaque";
    } catch {
      // nothing listens, or the browser blocks the request
    }
    const quayline = await loadProbeImage(this.#url, this.#timeoutMs);
    if (answered) {
      if (quayline === false) return new BridgeError("port_in_use", { cause });
      return new BridgeError("origin_rejected", { status: 403, cause });
    }
    // WebKit blocks a secure page's requests to http://127.0.0.1 as mixed
    // content, without sending them, but still loads images from there.
    if (quayline) return new BridgeError("browser_blocks_bridge", { cause });
    return new BridgeError("bridge_unreachable", { cause });
  }
}
