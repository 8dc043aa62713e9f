// A relay to one game server: the bridge's WebSocket carrying binary messages
// both ways, as events, streams and a Node-style duplex, with backpressure on
// writes and a cap on what arrived and was not read.
import { abortReason } from "./abort.js";
import { BridgeError, refusalError } from "./errors.js";
import { DetailEvent, RelayMessageEvent } from "./events.js";

// The subprotocol a relay selects when it really opened. A refusal selects
// none (or the second one offered: Chromium fails a handshake that selects
// none when some were offered) and closes at once with 4000 + status and the
// error code as its reason. A relay offers both, in this order.
const relayProtocol = "quayline.relay";
export const relayProtocols = [relayProtocol, "quayline.refusal"];

function bytesOf(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError("a relay carries bytes only (a text message would end it)");
}

// How long after an error a WebSocket may take to reach CLOSED without a close event.
const closedWaitMs = 5000;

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
      if (ws.protocol !== relayProtocol) return;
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
    let closeHandled = false;
    const onClose = async (event) => {
      if (closeHandled) return;
      closeHandled = true;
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
        // A relay that logs in with the account ends with a refusal's Close
        // when the login fails: an error for the reader, as an overflow is.
        if (!this.#endError && event.code >= 4000 && event.code <= 4999 && event.reason)
          this.#endError = refusalError(event.code, event.reason);
        why = { by, code: event.code, reason: event.reason };
        if (this.#endError) why.error = this.#endError;
      }
      this.#queue = [];
      this.#queuedBytes = 0;
      this.#endReadable();
      settleClosed(why);
      this.dispatchEvent(new DetailEvent("close", { detail: why }));
    };
    ws.onclose = onClose;
    // The close event follows an error and says more; but WebKit's WebSocket,
    // blocked on a secure page, fires error, reaches CLOSED and never closes.
    ws.onerror = () => {
      const started = Date.now();
      const look = () => {
        if (closeHandled) return;
        if (ws.readyState === 3) onClose({ code: 1006, reason: "" });
        else if (Date.now() - started < closedWaitMs) setTimeout(look, 50);
      };
      setTimeout(look, 0);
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
  // beforeEnd, if given, is awaited after the relay's last byte and before the
  // duplex ends, so that its user can say why the relay ended first.
  toDuplex(Duplex, { beforeEnd } = {}) {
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
            await beforeEnd?.();
            if (!duplex.destroyed) duplex.push(null);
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
