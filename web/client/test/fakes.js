// Stand-ins for the browser's fetch and WebSocket, for the kit's unit tests:
// they run anywhere, with no bridge and no network. The tests against the real
// executable are bridge.test.js and the browser tests.

// A fetch that answers by path: routes maps "/health" to a function of
// (url, init) that returns a Response or throws, as a failed fetch does. It
// records every request.
export function fakeFetch(routes) {
  const requests = [];
  const fetch = async (url, init = {}) => {
    const { pathname } = new URL(url);
    requests.push({ path: pathname, url: String(url), init });
    const route = routes[pathname];
    if (!route) throw new TypeError("fetch failed");
    return route(url, init);
  };
  return { fetch, requests };
}

export const json = (status, body) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

// What a fetch refused by the browser or by nothing listening throws.
export const unreachable = () => {
  throw new TypeError("fetch failed");
};

export function memoryStorage(entries = {}) {
  const items = new Map(Object.entries(entries));
  return {
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => items.set(key, String(value)),
    removeItem: (key) => items.delete(key),
  };
}

// A WebSocket the test drives: accept(protocol) opens it, receive(bytes)
// delivers a message, end(code, reason) closes it. Sent messages are in sent.
export class FakeWebSocket {
  static instances = [];
  readyState = 0;
  protocol = "";
  bufferedAmount = 0;
  sent = [];
  closedWith = null;

  constructor(url, protocols) {
    this.url = url;
    this.protocols = protocols;
    FakeWebSocket.instances.push(this);
  }

  send(data) {
    if (this.readyState !== 1) throw new Error("send on a WebSocket that is not open");
    this.sent.push(new Uint8Array(data));
  }

  close(code = 1005, reason = "") {
    if (this.readyState >= 2) return;
    this.closedWith = { code, reason };
    this.readyState = 2;
    queueMicrotask(() => this.end(code, reason));
  }

  accept(protocol = "quayline.relay") {
    this.protocol = protocol;
    this.readyState = 1;
    this.onopen?.({});
  }

  receive(bytes) {
    const data = new Uint8Array(bytes);
    this.onmessage?.({ data: data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength) });
  }

  end(code = 1006, reason = "") {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
}
