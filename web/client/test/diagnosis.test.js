// What a page is told when it cannot read the bridge: another program on the
// bridge's port, a browser that blocks a secure page's requests while the
// bridge runs (WebKit), a stopped bridge; a WebSocket that errs and never
// closes (WebKit) still ends its relay; and a status answer out of protocol
// is told apart from none.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";
import { Bridge, BridgeError } from "../quayline-client.js";
import { startBridge } from "../../testing/bridge.js";
import { frame, varInt } from "../../testing/packets.js";
import { browserLike, bundledGameKit as bundledKit, needsNetwork, silentHost, startRawServer } from "./support.js";

// A browser's fetch as a page without CORS rights sees it: answers it cannot
// read fail, an opaque request succeeds when anything answers; `blocked`
// fails everything, as WebKit does on a secure page.
function browserFetch({ blocked = false } = {}) {
  return async (url, init = {}) => {
    if (blocked) throw new TypeError("Load failed");
    await fetch(url, { signal: init.signal }); // fails where nothing listens
    if (init.mode === "no-cors") return { type: "opaque", status: 0 };
    throw new TypeError("Failed to fetch"); // no CORS header for this page
  };
}

// The page's Image: loads url in Node and reads a PNG's size from its header.
class NodeImage {
  set src(url) {
    fetch(url).then(
      async (answer) => {
        const bytes = new Uint8Array(await answer.arrayBuffer());
        const png = answer.ok && bytes.length > 24 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47;
        if (!png) return this.onerror?.();
        const view = new DataView(bytes.buffer);
        this.naturalWidth = view.getUint32(16);
        this.naturalHeight = view.getUint32(20);
        this.onload?.();
      },
      () => this.onerror?.(),
    );
  }
}

async function diagnose(fetchOptions) {
  const bridge = new Bridge({ storage: null, timeoutMs: 2000, fetch: browserFetch(fetchOptions) });
  return (await bridge.status()).error;
}

describe("telling who answers on the bridge's port", { skip: needsNetwork }, () => {
  before(() => {
    globalThis.Image = NodeImage;
  });
  after(() => {
    delete globalThis.Image;
  });

  test("Quayline refusing this page, another program, a blocked running bridge, nothing", async (t) => {
    assert.equal((await diagnose()).code, "bridge_unreachable");
    assert.equal((await diagnose({ blocked: true })).code, "bridge_unreachable");

    const quayline = await startBridge();
    try {
      const refused = await diagnose();
      assert.equal(refused.code, "origin_rejected");
      const blocked = await new Bridge({
        storage: null,
        timeoutMs: 2000,
        fetch: browserFetch({ blocked: true }),
      }).status();
      assert.equal(blocked.state, "browser_blocked");
      assert.equal(blocked.running, true);
      assert.equal(blocked.error.code, "browser_blocks_bridge");
      assert.match(blocked.error.hint, /another browser|Chrome, Edge or Firefox/);
    } finally {
      await quayline.stop();
    }

    // A static file server on Quayline's address: never the -origin advice.
    const other = createServer((request, response) => response.end("<h1>my site</h1>"));
    await new Promise((resolve) => other.listen(25580, "127.0.0.1", resolve));
    // Node 18's close() leaves idle keep-alive connections open, and fetch would reuse one.
    t.after(() => {
      other.close();
      other.closeAllConnections();
    });
    const status = await new Bridge({ storage: null, timeoutMs: 2000, fetch: browserFetch() }).status();
    assert.equal(status.state, "unexpected_reply");
    assert.equal(status.error.code, "port_in_use");
    assert.match(status.error.hint, /Another program is using Quayline's address/);
    assert.doesNotMatch(status.error.hint, /-origin/);
  });
});

// A WebSocket as WebKit's behaves when a secure page may not reach http://127.0.0.1.
class BlockedWebSocket extends EventTarget {
  readyState = 0;
  protocol = "";
  constructor() {
    super();
    setTimeout(() => {
      this.readyState = 3;
      this.onerror?.(new Event("error"));
    }, 10);
  }
  send() {}
  close() {}
}

test("a WebSocket that errs and never closes ends the relay as 1006: nothing waits forever", async () => {
  const bridge = new Bridge({
    storage: null,
    timeoutMs: 500,
    WebSocket: BlockedWebSocket,
    fetch: () => Promise.reject(new TypeError("Load failed")),
  });
  const socket = bridge.socket("game.example", 25565);
  await assert.rejects(socket.opened, (error) => error instanceof BridgeError && error.code === "bridge_unreachable");
  assert.equal((await socket.closed).code, 1006);
  const started = Date.now();
  await assert.rejects(bridge.ping("game.example", 25565, { timeoutMs: 1000 }), BridgeError);
  await assert.rejects(bridge.connect("game.example"), BridgeError);
  assert.ok(Date.now() - started < 5000, `${Date.now() - started} ms`);

  // WebKit may refuse in the constructor instead (a SecurityError): the same end.
  const throwing = new Bridge({
    storage: null,
    timeoutMs: 500,
    WebSocket: class {
      constructor() {
        throw new DOMException("The operation is insecure.", "SecurityError");
      }
    },
    fetch: () => Promise.reject(new TypeError("Load failed")),
  });
  await assert.rejects(throwing.connect("game.example"), (error) => error.code === "bridge_unreachable");
  await assert.rejects(throwing.ping("game.example", 25565, { timeoutMs: 1000 }), BridgeError);
});

describe("a status answer out of protocol", { skip: needsNetwork }, () => {
  let quayline;
  let bridge;
  before(async () => {
    quayline = await startBridge();
    bridge = new Bridge(browserLike());
    await bridge.pair(quayline.code);
  });
  after(() => quayline?.stop());

  test("is told from no answer: invalid_status_answer, not connection_failed", async (t) => {
    const answers = {
      // A declared length past the game's limit, a malformed length, text that is not JSON.
      25701: frame(varInt(0), varInt(200000), Buffer.alloc(16)),
      25702: Buffer.from([0xff, 0xff, 0xff, 0xff, 0xff, 0x01]),
      25703: frame(varInt(0), varInt(8), Buffer.from("not json")),
    };
    for (const [port, bytes] of Object.entries(answers)) {
      await startRawServer(
        t,
        port,
        `(socket) => { socket.on("error", () => {}); socket.once("data", () => socket.write(Buffer.from(${JSON.stringify([...bytes])}))); }`,
      );
    }
    // The kit's own ping, and the game library's through quayline-client/minecraft.
    const kit = await bundledKit();
    const pings = {
      "bridge.ping": (port, timeoutMs) => bridge.ping(silentHost, port, { timeoutMs }),
      "quayline-client/minecraft's ping": (port, timeoutMs) =>
        kit.ping(bridge, { host: silentHost, port, version: "1.12.2", timeoutMs }),
    };
    for (const [name, ping] of Object.entries(pings)) {
      for (const port of Object.keys(answers)) {
        await assert.rejects(ping(Number(port), 3000), (error) => {
          assert.equal(error.code, "invalid_status_answer", `${name}, port ${port}: ${error.message}`);
          return true;
        });
      }
    }
    // Silence, and a server that closes without answering: no answer.
    await startRawServer(t, 25704, `(socket) => socket.on("error", () => {})`);
    await startRawServer(t, 25705, `(socket) => socket.once("data", () => socket.end())`);
    for (const port of [25704, 25705]) {
      await assert.rejects(bridge.ping(silentHost, port, { timeoutMs: 1500 }), (error) => {
        assert.equal(error.code, "connection_failed", `port ${port}: ${error.message}`);
        return true;
      });
      await assert.rejects(pings["quayline-client/minecraft's ping"](port, 1500), (error) => {
        assert.notEqual(error.code, "invalid_status_answer", `port ${port}: ${error.message}`);
        return true;
      });
    }
  });
});
