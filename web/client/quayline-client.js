// quayline-client: what a game page needs to play through the Quayline bridge
// on the player's computer. Pairing and the stored token, a status probe, the
// destination check, and a relay socket to a game server, with errors a page
// can show the player. No dependencies; runs in browsers and in Node 18+ (give
// it a WebSocket class there).

export const protocol = "quayline-v3";
export const defaultUrl = "http://127.0.0.1:25580";

// One plain sentence per failure, for the player.
const hints = {
  bridge_unreachable: "Start Quayline on this computer, then try again.",
  network_permission_denied: "Allow this site to access your local network (in the site settings next to the address bar), then try again.",
  origin_rejected: "Quayline refused this website: if it was started with -origin for another website, restart it without.",
  pairing_required: "Pair this website: enter the 6-digit code shown in the Quayline window.",
  invalid_pairing_code: "That is not the code: enter the 6 digits shown in the Quayline window.",
  pairing_expired: "Restart Quayline to get a new pairing code.",
  pairing_limit: "Quayline is paired with too many websites: delete bridge-pairings.json beside it and restart it.",
  pairing_save_failed: "Quayline could not save the pairing: make sure its folder is writable, then try again.",
  invalid_address: "Check the server address and port.",
  online_mode_server: "This server is in online mode: it needs a game account, which a page cannot use. Choose a server in offline mode.",
  server_address_unavailable: "This server address was not found: check its spelling.",
  private_address_not_allowed: "Quayline only connects to servers on the internet, not to this computer or your home network.",
  connection_failed: "The server did not answer: it may be offline.",
  too_many_connections: "Too many game connections are open: close one, then try again.",
  connection_failed_or_busy: "The server did not answer, or too many game connections are open: try again in a moment.",
  unexpected_reply: "Something else than Quayline answered on its port: close that program and restart Quayline.",
};

const staleTokenHint = "Quayline no longer knows this website: enter the 6-digit code shown in its window (restart Quayline for a new one).";

export class BridgeError extends Error {
  constructor(code, { status, hint, cause } = {}) {
    super(`${code}: ${hint ?? hints[code] ?? hints.unexpected_reply}`, cause === undefined ? undefined : { cause });
    this.name = "BridgeError";
    this.code = code;
    this.status = status;
    this.hint = hint ?? hints[code] ?? hints.unexpected_reply;
  }
}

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

export class Bridge extends EventTarget {
  #url;
  #storage;
  #storageKey;
  #timeoutMs;
  #WebSocket;
  #fetch;

  constructor({
    url = defaultUrl,
    storage = defaultStorage(),
    storageKey = "quaylineToken",
    timeoutMs = 5000,
    WebSocket = globalThis.WebSocket,
    fetch = globalThis.fetch,
  } = {}) {
    super();
    const parsed = new URL(url);
    // The bridge accepts only the Host 127.0.0.1:25580; "localhost" would be
    // refused, and may resolve to ::1 where nothing listens.
    if (parsed.hostname === "localhost") throw new TypeError("use http://127.0.0.1:25580 as the bridge URL, not localhost");
    this.#url = parsed.origin;
    this.#storage = storage ?? memoryStorage();
    this.#storageKey = storageKey;
    this.#timeoutMs = timeoutMs;
    this.#WebSocket = WebSocket;
    this.#fetch = fetch.bind(globalThis);
  }

  get token() {
    return this.#storage.getItem(this.#storageKey);
  }

  // Never throws: { running, paired, protocol, staleToken, error }.
  async status() {
    const token = this.token;
    try {
      const { status, body } = await this.#request("/health");
      if (status === 200 && body.loopback === true && typeof body.protocol === "string") {
        return { running: true, paired: token !== null, protocol: body.protocol, staleToken: false };
      }
      const error = replyError(status, body);
      if (error.code === "pairing_required") {
        return { running: true, paired: false, protocol: null, staleToken: token !== null, error: this.#pairingError(token) };
      }
      return { running: error.code !== "unexpected_reply", paired: false, protocol: null, staleToken: false, error };
    } catch (error) {
      return { running: error.code === "origin_rejected", paired: false, protocol: null, staleToken: false, error };
    }
  }

  async pair(code) {
    const digits = String(code ?? "").trim();
    if (!/^[0-9]{6}$/.test(digits)) throw new BridgeError("invalid_pairing_code", { hint: "Enter the 6 digits shown in the Quayline window." });
    const { status, body } = await this.#request("/pair", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code: digits }),
    });
    if (status !== 200 || typeof body.token !== "string") throw replyError(status, body);
    this.#storage.setItem(this.#storageKey, body.token);
    return { protocol: body.protocol };
  }

  forget() {
    this.#storage.removeItem(this.#storageKey);
  }

  // Resolves when the bridge would relay to host:port (it resolves the name, never connects).
  async check(host, port = 25565) {
    const { status, body } = await this.#request(`/api/multiplayer/check?${destination(host, port)}`);
    if (status === 200 && body.allowed === true) return true;
    if (status === 401) throw this.#pairingError(this.token);
    throw replyError(status, body);
  }

  // Polls /health every intervalMs while the page is visible and dispatches a
  // "change" event (event.status) whenever running or paired changes. The
  // bridge offers no events of its own. Returns a function that stops it.
  watch(intervalMs = 2000) {
    let last;
    let timer;
    let stopped = false;
    let busy = false;
    const document = globalThis.document;
    const poll = async () => {
      clearTimeout(timer);
      if (stopped || busy || document?.visibilityState === "hidden") return;
      busy = true;
      const status = await this.status();
      busy = false;
      if (stopped) return;
      if (!last || last.running !== status.running || last.paired !== status.paired) {
        last = status;
        const event = new Event("change");
        event.status = status;
        this.dispatchEvent(event);
      }
      timer = setTimeout(poll, intervalMs);
    };
    document?.addEventListener?.("visibilitychange", poll);
    poll();
    return () => {
      stopped = true;
      clearTimeout(timer);
      document?.removeEventListener?.("visibilitychange", poll);
    };
  }

  // A relay socket to the game server host:port, returned at once; writes
  // wait for the relay to open. socket.opened tells whether it did.
  socket(host, port = 25565, { signal } = {}) {
    if (!this.#WebSocket) throw new TypeError("no WebSocket class: pass one as the WebSocket option");
    const url = new URL(`/ws?${destination(host, port)}`, this.#url.replace(/^http/, "ws"));
    const token = this.token;
    if (token !== null) url.searchParams.set("token", token);
    return new RelaySocket(new this.#WebSocket(url.href), () => this.#whyRefused(host, port), signal);
  }

  // The same socket, once it is open; rejects with a BridgeError when it cannot open.
  async connect(host, port = 25565, options = {}) {
    const socket = this.socket(host, port, options);
    await socket.opened;
    return socket;
  }

  // The game's status ping through the relay: what a server list shows.
  // Resolves to the server's status object (version, players, description,
  // ...) plus latencyMs, the round trip of the ping packet.
  async ping(host, port = 25565, { signal, timeoutMs = 10000 } = {}) {
    const socket = this.socket(host, port, { signal });
    const reader = packetReader(socket.readable);
    const timer = setTimeout(() => socket.close(), timeoutMs);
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
      if (error instanceof BridgeError || signal?.aborted) throw error;
      throw new BridgeError("connection_failed", { hint: "The server did not answer the status ping: it may be offline or not a game server.", cause: error });
    } finally {
      clearTimeout(timer);
      socket.close();
    }
  }

  // Browsers hide why an upgrade failed (the page sees close code 1006), so
  // ask the bridge what it thinks of this page and this destination.
  async #whyRefused(host, port) {
    const status = await this.status();
    if (status.error) return status.error;
    try {
      await this.check(host, port);
    } catch (error) {
      return error;
    }
    // A 502 (no answer from the server) and a 503 (32 relays open) look the same to a page.
    return new BridgeError("connection_failed_or_busy");
  }

  #pairingError(token) {
    return new BridgeError("pairing_required", { status: 401, hint: token === null ? undefined : staleTokenHint });
  }

  async #request(path, init = {}) {
    const token = this.token;
    const headers = { ...init.headers };
    if (token !== null && path !== "/pair") headers.Authorization = `Bearer ${token}`;
    let response;
    try {
      response = await this.#fetch(this.#url + path, { ...init, headers, signal: AbortSignal.timeout(this.#timeoutMs) });
    } catch (cause) {
      throw await this.#unreachable(cause);
    }
    let body;
    try {
      body = await response.json();
    } catch {
      body = {};
    }
    return { status: response.status, body: body ?? {} };
  }

  // A failed fetch looks the same whatever the cause; tell apart what a page can.
  async #unreachable(cause) {
    if (await localNetworkDenied()) return new BridgeError("network_permission_denied", { cause });
    // The gate's 403 carries no CORS headers, so the page cannot read it and
    // the fetch fails; an opaque request still shows that something answered.
    try {
      const probe = await this.#fetch(`${this.#url}/health`, { mode: "no-cors", signal: AbortSignal.timeout(this.#timeoutMs) });
      if (probe.type === "opaque") return new BridgeError("origin_rejected", { status: 403, cause });
    } catch {
      // nothing listens: fall through
    }
    return new BridgeError("bridge_unreachable", { cause });
  }
}

function destination(host, port) {
  return new URLSearchParams({ h: String(host), p: String(port) }).toString();
}

function replyError(status, body) {
  const code = typeof body.error === "string" && body.error in hints ? body.error : "unexpected_reply";
  return new BridgeError(code, { status });
}

// Chrome asks the player before a public site may reach this computer; the
// permission has been named differently across versions.
async function localNetworkDenied() {
  const permissions = globalThis.navigator?.permissions;
  if (!permissions?.query) return false;
  for (const name of ["loopback-network", "local-network-access", "local-network"]) {
    try {
      if ((await permissions.query({ name })).state === "denied") return true;
    } catch {
      // not a permission this browser knows
    }
  }
  return false;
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
  return packet(0x00, varInt(statusProtocolVersion), varInt(name.length), name, [port >> 8 & 0xff, port & 0xff], varInt(nextState));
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

// Uncompressed packets (status never uses compression) from a byte stream.
function packetReader(readable) {
  const reader = readable.getReader();
  let buffered = new Uint8Array(0);
  return {
    async next() {
      for (;;) {
        const length = readVarInt(buffered, 0);
        if (length && buffered.length >= length.next + length.value) {
          const body = buffered.subarray(length.next, length.next + length.value);
          buffered = buffered.subarray(length.next + length.value);
          const id = readVarInt(body, 0);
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
// WebSocket. Events: "open", "message" (event.data: Uint8Array), "close"
// (event.detail: the same value as closed).
export class RelaySocket extends EventTarget {
  #ws;
  #queue = [];
  #readable;
  #writable;
  #readableController;
  #ended = false;
  #byPage = false;

  constructor(ws, whyRefused, signal) {
    super();
    this.#ws = ws;
    ws.binaryType = "arraybuffer";
    let opened = false;
    let settleOpened;
    this.opened = new Promise((resolve, reject) => { settleOpened = { resolve, reject }; });
    this.opened.catch(() => {});
    let settleClosed;
    this.closed = new Promise((resolve) => { settleClosed = resolve; });
    const onAbort = () => {
      this.#byPage = true;
      ws.close();
    };
    if (signal?.aborted) queueMicrotask(onAbort);
    signal?.addEventListener("abort", onAbort, { once: true });

    ws.onopen = () => {
      opened = true;
      for (const bytes of this.#queue) ws.send(bytes);
      this.#queue = [];
      settleOpened.resolve(this);
      this.dispatchEvent(new Event("open"));
    };
    ws.onmessage = (event) => {
      if (typeof event.data === "string") return;
      const data = new Uint8Array(event.data);
      this.#readableController?.enqueue(data);
      const message = new Event("message");
      message.data = data;
      this.dispatchEvent(message);
    };
    ws.onerror = () => {}; // the close event follows and says more
    ws.onclose = async (event) => {
      this.#ended = true;
      signal?.removeEventListener("abort", onAbort);
      let why;
      if (!opened) {
        const error = this.#byPage ? signal?.reason ?? new DOMException("aborted", "AbortError") : await whyRefused();
        why = { by: this.#byPage ? "page" : "bridge", code: event.code, reason: event.reason, error };
        settleOpened.reject(error);
      } else {
        // 1006 without a close frame: the game server ended, the handshake was
        // refused or came too late; 1009: a message over 8 MiB; 1002: protocol error.
        why = { by: this.#byPage ? "page" : "bridge", code: event.code, reason: event.reason };
      }
      this.#queue = [];
      try {
        this.#readableController?.close();
      } catch {
        // already cancelled by its reader
      }
      settleClosed(why);
      const close = new Event("close");
      close.detail = why;
      this.dispatchEvent(close);
    };
  }

  get isOpen() {
    return this.#ws.readyState === 1;
  }

  // Bytes written before the relay opens wait, in order, until it does (as
  // copies: callers may reuse their buffers). False once the relay is closing.
  write(data) {
    const bytes = bytesOf(data);
    if (this.#ended || this.#ws.readyState > 1) return false;
    if (this.#ws.readyState === 0) this.#queue.push(new Uint8Array(bytes));
    else this.#ws.send(bytes);
    return true;
  }

  close() {
    if (this.#ended) return;
    this.#byPage = true;
    this.#ws.close(1000);
  }

  // Bytes from the game server. Messages that arrived before the first use of
  // readable went to "message" listeners only: take it before writing.
  get readable() {
    this.#readable ??= new ReadableStream({
      start: (controller) => {
        this.#readableController = controller;
        if (this.#ended) controller.close();
      },
      cancel: () => this.close(),
    });
    return this.#readable;
  }

  get writable() {
    this.#writable ??= new WritableStream({
      write: (chunk) => {
        if (!this.write(chunk)) throw new Error("the relay has ended");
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
  toDuplex(Duplex) {
    const socket = this;
    const duplex = new Duplex({
      read() {},
      write(chunk, _encoding, callback) {
        socket.write(chunk);
        callback();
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
    this.addEventListener("message", (event) => duplex.push(event.data));
    this.opened.then(() => duplex.emit("connect"), (error) => duplex.destroy(error));
    this.closed.then(() => {
      if (!duplex.destroyed) duplex.push(null);
    });
    return duplex;
  }
}
