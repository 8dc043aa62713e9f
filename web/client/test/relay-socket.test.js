// RelaySocket over a stand-in WebSocket: how it opens or tells why not, what
// it queues, and how it bounds what arrived and was not read.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BridgeError } from "../lib/errors.js";
import { RelaySocket } from "../lib/relay-socket.js";
import { FakeWebSocket } from "./fakes.js";

function relay(options = {}) {
  const ws = new FakeWebSocket("ws://127.0.0.1:25580/ws", []);
  const socket = new RelaySocket(ws, {
    whyRefused: async () => new BridgeError("connection_failed_or_busy"),
    ...options,
  });
  return { ws, socket };
}

async function readAll(readable) {
  const chunks = [];
  for await (const chunk of readable) chunks.push(...chunk);
  return chunks;
}

describe("opening", () => {
  test("writes before the relay opens are sent in order once it does, as copies", async () => {
    const { ws, socket } = relay();
    const reused = new Uint8Array([1, 2]);
    assert.equal(socket.write(reused), true);
    reused[0] = 9;
    socket.write(new Uint8Array([3]).buffer);
    assert.equal(socket.bufferedAmount, 3);
    assert.deepEqual(ws.sent, []);
    ws.accept();
    assert.equal(await socket.opened, socket);
    assert.deepEqual(
      ws.sent.map((bytes) => [...bytes]),
      [[1, 2], [3]],
    );
    assert.equal(socket.bufferedAmount, 0);
    assert.equal(socket.isOpen, true);
  });

  test("a refusal's Close frame becomes its BridgeError without asking the bridge", async () => {
    for (const [code, reason, want, status] of [
      [4400, "private_address_not_allowed", "private_address_not_allowed", 400],
      [4503, "too_many_connections", "too_many_connections", 503],
      [4502, "__proto__", "unexpected_reply", 502],
    ]) {
      let asked = false;
      const { ws, socket } = relay({ whyRefused: async () => (asked = true) });
      const opened = [];
      socket.addEventListener("open", () => opened.push(true));
      ws.accept("quayline.refusal");
      ws.end(code, reason);
      await assert.rejects(socket.opened, (error) => error.code === want && error.status === status);
      const end = await socket.closed;
      assert.equal(end.by, "bridge");
      assert.equal(end.error.code, want);
      assert.deepEqual(opened, [], "a refusal never opens");
      assert.equal(asked, false);
    }
  });

  test("a refusal's Close after the relay opened (an account relay's login) errs the reader", async () => {
    const { ws, socket } = relay();
    ws.accept("quayline.relay");
    await socket.opened;
    const reader = socket.readable.getReader();
    ws.end(4403, "session_banned");
    await assert.rejects(reader.read(), (error) => error.code === "session_banned" && error.status === 403);
    const end = await socket.closed;
    assert.equal(end.error.code, "session_banned");
  });

  test("an upgrade that failed without a word asks the bridge why", async () => {
    const why = new BridgeError("pairing_required", { status: 401 });
    const { ws, socket } = relay({ whyRefused: async () => why });
    ws.end(1006);
    await assert.rejects(socket.opened, (error) => error === why);
    assert.equal((await socket.closed).error, why);
  });

  test("an abort before the relay opens closes it with the signal's reason", async () => {
    const controller = new AbortController();
    const { ws, socket } = relay({ signal: controller.signal });
    controller.abort(new Error("the page left"));
    await assert.rejects(socket.opened, /the page left/);
    const end = await socket.closed;
    assert.equal(end.by, "page");
    assert.equal(ws.closedWith.code, 1005);
  });
});

describe("writing", () => {
  test("write() says false at the high-water mark, takes the bytes all the same, and nothing once ended", async () => {
    const { ws, socket } = relay({ highWaterMark: 4 });
    ws.accept();
    await socket.opened;
    ws.bufferedAmount = 4;
    assert.equal(socket.write(new Uint8Array([1])), false);
    assert.equal(ws.sent.length, 1);
    const drained = socket.drained();
    ws.bufferedAmount = 0;
    await drained;
    socket.close();
    await socket.closed;
    assert.equal(socket.write(new Uint8Array([2])), false);
    assert.equal(ws.sent.length, 1);
    await assert.rejects(socket.drained(), /ended/);
  });

  test("text is refused: a relay carries bytes only", () => {
    const { socket } = relay();
    assert.throws(() => socket.write("hello"), TypeError);
  });
});

describe("reading", () => {
  test("readable holds everything from the first byte, whenever it is taken, and ends with the relay", async () => {
    const { ws, socket } = relay();
    ws.accept();
    ws.receive([1, 2]);
    ws.receive([3]);
    const all = readAll(socket.readable);
    ws.receive([4]);
    ws.end(1000);
    assert.deepEqual(await all, [1, 2, 3, 4]);
    assert.deepEqual(await socket.closed, { by: "bridge", code: 1000, reason: "" });
  });

  test("past readLimit unread bytes the relay ends with relay_overflow", async () => {
    const { ws, socket } = relay({ readLimit: 8 });
    ws.accept();
    const readable = socket.readable;
    ws.receive(new Uint8Array(5));
    ws.receive(new Uint8Array(5));
    assert.equal(ws.closedWith.code, 1000);
    await assert.rejects(readAll(readable), (error) => error.code === "relay_overflow");
    const end = await socket.closed;
    assert.equal(end.by, "page");
    assert.equal(end.error.code, "relay_overflow");
  });

  test("a page that listens to messages first reads by events, and nothing is kept", async () => {
    const { ws, socket } = relay({ readLimit: 4 });
    const seen = [];
    socket.addEventListener("message", (event) => seen.push([...event.data]));
    ws.accept();
    for (let i = 0; i < 10; i++) ws.receive([i, i]);
    assert.equal(seen.length, 10);
    assert.equal(ws.closedWith, null, "what events take does not count against readLimit");
  });

  test("toDuplex emits connect once open and pushes what arrives", async () => {
    const { Duplex } = await import("node:stream");
    const { ws, socket } = relay();
    const duplex = socket.toDuplex(Duplex);
    const connected = new Promise((resolve) => duplex.once("connect", resolve));
    const data = new Promise((resolve) => duplex.once("data", resolve));
    ws.accept();
    await connected;
    ws.receive([7, 8]);
    assert.deepEqual([...(await data)], [7, 8]);
    duplex.write(new Uint8Array([9]));
    assert.deepEqual([...ws.sent.at(-1)], [9]);
    duplex.destroy();
    await socket.closed;
  });
});
