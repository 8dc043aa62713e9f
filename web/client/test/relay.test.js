// Relays through the real quayline executable, in a test network: the
// socket's streams, events and duplex, refusals, and the buffers on both
// sides. The bridge and this process are in the player namespace, a game
// server on 1.2.3.4:25565 in the internet namespace.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { Duplex } from "node:stream";
import { after, before, describe, test } from "node:test";
import { Bridge } from "../quayline-client.js";
import { startBridge } from "../../testing/bridge.js";
import { handshake, packet, packets, readString, varInt } from "../../testing/packets.js";
import {
  browserLike,
  pairedBridge,
  rejectsWith,
  gameHost,
  needsNetwork,
  network,
  silentHost,
  startRawServer,
  startTestGameServer,
  waitForEvent,
} from "./support.js";

const minecraft = createRequire(import.meta.url)("minecraft-protocol");

describe("relay", { skip: needsNetwork }, () => {
  let quayline;
  let bridge;
  let game;
  before(async () => {
    game = await startTestGameServer({ motd: "relayed" });
    quayline = await startBridge();
    bridge = await pairedBridge(quayline);
  });
  after(() => Promise.all([quayline?.stop(), game?.stop()]));

  test("status request over the socket's streams, written in pieces before the relay opened, then closed by the page", async () => {
    const socket = bridge.socket(gameHost, 25565);
    const next = packets(socket.readable);
    const writer = socket.writable.getWriter();
    const hello = handshake(gameHost, 25565, 1);
    // Three pieces of the handshake and the status request, all queued.
    await writer.write(hello.subarray(0, 3));
    await writer.write(hello.subarray(3, 9));
    // A caller may reuse its buffer once write() has returned.
    const scratch = Buffer.from(hello.subarray(9));
    socket.write(scratch);
    scratch.fill(0);
    socket.write(packet(0));
    assert.equal(socket.isOpen, false);
    await socket.opened;

    const response = await next();
    assert.equal(response.id, 0);
    const status = JSON.parse(readString(response.body));
    assert.equal(status.version.protocol, 340);
    assert.match(JSON.stringify(status.description), /relayed/);

    // Closed before the ping, after which the server would end the connection itself.
    await writer.close();
    assert.deepEqual(await socket.closed, { by: "page", code: 1000, reason: "" });
  });

  test("ping resolves the server's status and latency", async () => {
    const status = await bridge.ping(gameHost);
    assert.equal(status.version.name, "1.12.2");
    assert.equal(status.players.max, 20);
    assert.ok(status.latencyMs >= 0);
    await quayline.waitForLog(/\[disconnect\] 1\.2\.3\.4:25565$/);
  });

  test("minecraft-protocol's client logs in offline through the duplex adapter", async (t) => {
    const client = minecraft.createClient({
      username: "Relayed",
      version: "1.12.2",
      host: gameHost,
      port: 25565,
      auth: "offline",
      connect: (client) => client.setSocket(bridge.socket(gameHost, 25565).toDuplex(Duplex)),
    });
    t.after(() => client.end());
    const joined = new Promise((resolve, reject) => {
      client.once("login", resolve);
      client.once("error", reject);
    });
    const login = await joined;
    assert.equal(login.entityId, 1);
    await game.waitFor("login", (event) => event.username === "Relayed");
    await quayline.waitForLog(/\[connect\] 1\.2\.3\.4:25565 -> 1\.2\.3\.4:25565 \(website http:\/\/localhost:8080\)$/);
  });

  test("minecraft-protocol's ping through the duplex adapter", async () => {
    const status = await minecraft.ping({
      host: gameHost,
      port: 25565,
      version: "1.12.2",
      connect: (client) => client.setSocket(bridge.socket(gameHost, 25565).toDuplex(Duplex)),
    });
    assert.match(JSON.stringify(status.description), /relayed/);
  });

  test("a failed relay reaches minecraft-protocol's client as its error, with the code", async () => {
    const client = minecraft.createClient({
      username: "Nobody",
      version: "1.12.2",
      host: silentHost,
      port: 25565,
      auth: "offline",
      connect: (client) => client.setSocket(bridge.socket(silentHost, 25565).toDuplex(Duplex)),
    });
    const error = await new Promise((resolve) => client.once("error", resolve));
    assert.equal(error.code, "connection_failed");
  });

  test("ping of a server that answers with something else than the game: invalid_status_answer", async (t) => {
    // An HTTP server on a public address of the internet namespace.
    const web = network.spawnIn(
      network.internet,
      process.execPath,
      [
        "-e",
        `
      require("node:http").createServer((q, r) => r.end("not a game")).listen(80, "${silentHost}", () => console.log("up"));
    `,
      ],
      { stdio: ["ignore", "pipe", "inherit"] },
    );
    t.after(() => web.kill());
    await new Promise((resolve) => web.stdout.once("data", resolve));
    await rejectsWith(bridge.ping(silentHost, 80, { timeoutMs: 3000 }), "invalid_status_answer");
  });

  test("a refused first packet ends the relay from the bridge's side; text is never sent", async () => {
    const socket = await bridge.connect(gameHost);
    assert.throws(() => socket.write("hello"), TypeError);
    socket.write(packet(1, varInt(0)));
    assert.deepEqual(await socket.closed, { by: "bridge", code: 1006, reason: "" });
    assert.equal(socket.write(new Uint8Array([1])), false);
  });
});

function sleep(ms, value) {
  return new Promise((resolve) => setTimeout(() => resolve(value), ms));
}

describe("relay buffers", { skip: needsNetwork }, () => {
  let quayline;
  let game;
  let token;
  before(async () => {
    game = await startTestGameServer({ motd: "buffered" });
    quayline = await startBridge();
    token = (await pairedBridge(quayline)).token;
  });
  after(() => Promise.all([quayline?.stop(), game?.stop()]));

  function bridgeWith(options = {}) {
    const storage = new Map([["quaylineToken", token]]);
    return new Bridge({
      ...browserLike(),
      ...options,
      storage: {
        getItem: (key) => storage.get(key) ?? null,
        setItem: (key, value) => storage.set(key, value),
        removeItem: (key) => storage.delete(key),
      },
    });
  }

  test("readable taken after the server answered still has every byte; events are a MessageEvent and a CustomEvent", async () => {
    const bridge = bridgeWith();
    const late = await bridge.connect(gameHost);
    late.write(handshake(gameHost, 25565, 1));
    late.write(packet(0));
    await sleep(500); // the answer is in by now
    const next = packets(late.readable);
    const response = await Promise.race([next(), sleep(3000, "nothing")]);
    assert.match(readString(response.body), /buffered/);
    late.close();

    const watched = await bridge.connect(gameHost);
    const message = waitForEvent(watched, "message");
    watched.write(handshake(gameHost, 25565, 1));
    watched.write(packet(0));
    const { data } = await message;
    assert.ok((await message) instanceof MessageEvent);
    assert.ok(data instanceof Uint8Array && data.length > 0);
    const closing = waitForEvent(watched, "close");
    watched.close();
    const close = await closing;
    // Node 18 has no global CustomEvent: there the kit's stand-in, an Event with a detail.
    assert.ok(close instanceof (globalThis.CustomEvent ?? Event));
    assert.deepEqual(close.detail, await watched.closed);
    assert.equal(close.detail.by, "page");
  });

  test("a page that does not read ends the relay with relay_overflow, through readable or the duplex, not with gigabytes queued", async (t) => {
    await startRawServer(
      t,
      25566,
      `(socket) => {
      const piece = Buffer.alloc(64 * 1024, 7);
      const pour = () => { while (socket.write(piece)); };
      socket.once("data", () => { socket.on("drain", pour); pour(); });
      socket.on("error", () => {});
    }`,
    );
    const bridge = bridgeWith({ readLimit: 1 << 20 });
    const unread = await bridge.connect(silentHost, 25566);
    unread.write(handshake(silentHost, 25566, 2));
    const end = await unread.closed;
    assert.equal(end.by, "page");
    assert.equal(end.error.code, "relay_overflow");
    await assert.rejects(unread.readable.getReader().read(), { code: "relay_overflow" });

    const duplex = (await bridge.connect(silentHost, 25566)).toDuplex(Duplex);
    duplex.pause();
    duplex.write(handshake(silentHost, 25566, 2));
    const error = await Promise.race([new Promise((resolve) => duplex.once("error", resolve)), sleep(20000, null)]);
    assert.equal(error?.code, "relay_overflow");
    assert.ok(duplex.readableLength <= 1 << 20, `the duplex holds ${duplex.readableLength} bytes`);
  });

  test("writes wait while the server does not read: the writable stalls and bufferedAmount stays near the high-water mark", async (t) => {
    await startRawServer(t, 25567, "(socket) => { socket.pause(); }");
    const highWaterMark = 256 * 1024;
    const socket = await bridgeWith({ highWaterMark }).connect(silentHost, 25567);
    const writer = socket.writable.getWriter();
    await writer.write(handshake(silentHost, 25567, 2));
    const piece = new Uint8Array(64 * 1024);
    let written = 0;
    let stalled = false;
    while (!stalled && written < 256 << 20) {
      stalled = (await Promise.race([writer.write(piece), sleep(300, "stalled")])) === "stalled";
      written += piece.length;
    }
    assert.ok(stalled, "256 MiB went out to a server that reads nothing");
    assert.ok(socket.bufferedAmount <= highWaterMark + piece.length, `${socket.bufferedAmount} bytes buffered`);
    assert.equal(socket.write(piece), false);
    const drained = socket.drained();
    socket.close();
    await assert.rejects(drained, /ended/);
  });

  test("pingAll keeps to the concurrency limit, times each ping from its own turn, and gives results in order", async (t) => {
    await startRawServer(
      t,
      25568,
      `(socket) => {
      socket.on("error", () => {});
      const json = Buffer.from(JSON.stringify({ version: { name: "slow", protocol: 1 }, players: { max: 1, online: 0 }, description: "slow" }));
      const varInt = (n) => { const b = []; do { b.push((n & 0x7f) | (n > 0x7f ? 0x80 : 0)); n >>>= 7; } while (n); return Buffer.from(b); };
      const frame = (body) => Buffer.concat([varInt(body.length), body]);
      // The handshake and the status request, then (once answered) the ping.
      let asked = false;
      let answered = false;
      socket.on("data", () => {
        if (answered) socket.write(frame(Buffer.concat([Buffer.from([1]), Buffer.alloc(8)])));
        if (asked) return;
        asked = true;
        setTimeout(() => {
          socket.write(frame(Buffer.concat([Buffer.from([0]), varInt(json.length), json])));
          answered = true;
        }, 400);
      });
    }`,
    );
    // The relays this page has open at once.
    let open = 0;
    let most = 0;
    const { WebSocket: OriginWebSocket } = browserLike();
    class CountingWebSocket extends OriginWebSocket {
      constructor(...args) {
        super(...args);
        most = Math.max(most, ++open);
        this.addEventListener("close", () => open--);
      }
    }
    const bridge = bridgeWith({ pingConcurrency: 2, WebSocket: CountingWebSocket });
    const servers = [
      { host: silentHost, port: 25568 },
      { host: silentHost, port: 25568 },
      { host: "192.168.77.1" },
      { host: silentHost, port: 25568 },
      { host: silentHost, port: 25568 },
      { host: silentHost, port: 25568 },
    ];
    const reported = [];
    // Three rounds of 400 ms: past the 1 s limit for the last, unless it counts from its turn.
    const results = await bridge.pingAll(servers, {
      timeoutMs: 1000,
      onResult: (result, index) => reported.push(index),
    });
    assert.deepEqual(
      results.map(({ status, error }) => status?.description ?? error.code),
      ["slow", "slow", "private_address_not_allowed", "slow", "slow", "slow"],
    );
    assert.deepEqual([...reported].sort(), [0, 1, 2, 3, 4, 5]);
    assert.equal(most, 2);

    const controller = new AbortController();
    const list = bridge.pingAll(servers, { signal: controller.signal });
    setTimeout(() => controller.abort(), 100);
    await assert.rejects(list, { name: "AbortError" });
  });
});
