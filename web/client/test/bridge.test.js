// quayline-client against the real quayline executable, in a test network:
// the bridge and this process in the player namespace, a game server on
// 1.2.3.4:25565 in the internet namespace.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { Duplex } from "node:stream";
import { after, before, describe, test } from "node:test";
import { Bridge, BridgeError } from "../quayline-client.js";
import { startBridge } from "../../testing/bridge.js";
import {
  browserLike, gameHost, handshake, needsNetwork, packet, packets, pageOrigin, readString, silentHost,
  startTestGameServer, varInt, waitForEvent,
} from "./support.js";

const minecraft = createRequire(import.meta.url)("minecraft-protocol");

async function rejectsWith(promise, code, status) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof BridgeError, `not a BridgeError: ${error}`);
    assert.equal(error.code, code);
    if (status !== undefined) assert.equal(error.status, status);
    assert.ok(error.hint.length > 10);
    return true;
  });
}

async function pairedBridge(quayline, options = browserLike()) {
  const bridge = new Bridge(options);
  await bridge.pair(quayline.code);
  return bridge;
}

describe("pairing", { skip: needsNetwork }, () => {
  test("a page goes from unpaired to paired, refuses codes that cannot be right without asking, and forgets", async (t) => {
    const quayline = await startBridge();
    t.after(() => quayline.stop());
    const options = browserLike();
    const bridge = new Bridge(options);

    assert.deepEqual(await bridge.status(), {
      running: true, paired: false, protocol: null, staleToken: false,
      error: new BridgeError("pairing_required", { status: 401 }),
    });
    assert.ok(options.requests.every(({ init }) => !("Authorization" in init.headers)), "no token, no Authorization header");

    const asked = options.requests.length;
    for (const code of ["", "12345", "1234567", "12 345", "abcdef", null]) {
      await rejectsWith(bridge.pair(code), "invalid_pairing_code", undefined);
    }
    assert.equal(options.requests.length, asked, "malformed codes never reach the bridge");

    await rejectsWith(bridge.check(gameHost), "pairing_required", 401);
    await rejectsWith(bridge.connect(gameHost), "pairing_required", 401);

    const wrong = quayline.code === "000000" ? "000001" : "000000";
    await rejectsWith(bridge.pair(wrong), "invalid_pairing_code", 401);
    assert.deepEqual(await bridge.pair(` ${quayline.code}\n`), { protocol: "quayline-v3" });
    assert.match(bridge.token, /^[A-Za-z0-9_-]{43}$/);
    assert.deepEqual(await bridge.status(), { running: true, paired: true, protocol: "quayline-v3", staleToken: false });
    assert.equal(options.requests.at(-1).init.headers.Authorization, `Bearer ${bridge.token}`);
    await quayline.waitForLog(/\[pair\] paired website http:\/\/localhost:8080$/);

    await rejectsWith(new Bridge(browserLike("http://127.0.0.1:8080")).pair(quayline.code), "pairing_expired", 429);

    bridge.forget();
    assert.equal(bridge.token, null);
    const forgotten = await bridge.status();
    assert.equal(forgotten.paired, false);
    assert.equal(forgotten.staleToken, false);
  });

  test("a token the bridge no longer knows is stale, and every call says pairing is required", async (t) => {
    let quayline = await startBridge();
    t.after(() => quayline.stop());
    const bridge = await pairedBridge(quayline);
    await quayline.stop();
    // The player deleted the pairings, then another pairing took their place.
    writeFileSync(quayline.statePath, `{\n  "${pageOrigin}": "${"A".repeat(43)}"\n}`);
    quayline = await startBridge({ statePath: quayline.statePath });

    const status = await bridge.status();
    assert.equal(status.running, true);
    assert.equal(status.paired, false);
    assert.equal(status.staleToken, true);
    assert.equal(status.error.code, "pairing_required");
    assert.match(status.error.hint, /no longer knows/);
    await rejectsWith(bridge.check(gameHost), "pairing_required", 401);
    await rejectsWith(bridge.connect(gameHost), "pairing_required", 401);
  });

  test("a bridge started for another website refuses this page", async (t) => {
    const quayline = await startBridge({ args: ["-origin", "https://play.example"] });
    t.after(() => quayline.stop());
    const bridge = new Bridge(browserLike());
    const status = await bridge.status();
    assert.equal(status.running, true);
    assert.equal(status.error.code, "origin_rejected");
    await rejectsWith(bridge.pair(quayline.code), "origin_rejected", 403);
    await rejectsWith(bridge.check(gameHost), "origin_rejected", 403);
    await rejectsWith(bridge.connect(gameHost), "origin_rejected", 403);
  });

  test("pairing refused by the bridge's own state: 32 websites paired, or a pairing file that cannot be written", async (t) => {
    const folder = mkdtempSync(join(tmpdir(), "quayline-state-"));
    t.after(() => rmSync(folder, { recursive: true, force: true }));
    const full = join(folder, "full.json");
    const origins = Array.from({ length: 32 }, (_, i) => `https://site${String(i).padStart(2, "0")}.example`);
    writeFileSync(full, `{\n${origins.map((origin) => `  "${origin}": "${"B".repeat(43)}"`).join(",\n")}\n}`);
    for (const [statePath, code, status] of [
      [full, "pairing_limit", 409],
      [join(folder, "missing", "p.json"), "pairing_save_failed", 500],
    ]) {
      const quayline = await startBridge({ statePath });
      try {
        await rejectsWith(new Bridge(browserLike()).pair(quayline.code), code, status);
      } finally {
        await quayline.stop();
      }
    }
  });

  test("another program on the bridge's port is not taken for the bridge", async (t) => {
    const impostor = createServer((request, response) => {
      response.writeHead(200, { "Content-Type": "application/json" }).end('{"ok":true}\n');
    });
    await new Promise((resolve) => impostor.listen(25580, "127.0.0.1", resolve));
    t.after(() => new Promise((resolve) => impostor.close(resolve)));
    const bridge = new Bridge(browserLike());
    const status = await bridge.status();
    assert.equal(status.running, false);
    assert.equal(status.error.code, "unexpected_reply");
    await rejectsWith(bridge.pair("123456"), "unexpected_reply", 200);
  });
});

describe("bridge not running", { skip: needsNetwork }, () => {
  test("every call says so: status, pair, check and connect", async () => {
    const bridge = new Bridge(browserLike());
    const status = await bridge.status();
    assert.equal(status.running, false);
    assert.equal(status.error.code, "bridge_unreachable");
    assert.equal(status.error.hint, "Start Quayline on this computer, then try again.");
    await rejectsWith(bridge.pair("123456"), "bridge_unreachable");
    await rejectsWith(bridge.check(gameHost), "bridge_unreachable");
    await rejectsWith(bridge.connect(gameHost), "bridge_unreachable");
  });

  test("watch notices the bridge stopping and starting again, still paired", async (t) => {
    let quayline = await startBridge();
    t.after(() => quayline.stop());
    const bridge = await pairedBridge(quayline);
    const seen = [];
    bridge.addEventListener("change", (event) => seen.push(event.status));
    const stop = bridge.watch(50);
    t.after(stop);

    await waitForEvent(bridge, "change", (event) => event.status.running && event.status.paired);
    await quayline.stop();
    const down = await waitForEvent(bridge, "change", (event) => !event.status.running);
    assert.equal(down.status.error.code, "bridge_unreachable");
    quayline = await startBridge({ statePath: quayline.statePath });
    await waitForEvent(bridge, "change", (event) => event.status.running && event.status.paired);
    assert.deepEqual(seen.map(({ running, paired }) => [running, paired]), [[true, true], [false, false], [true, true]]);
  });
});

describe("destinations", { skip: needsNetwork }, () => {
  let quayline;
  let bridge;
  let game;
  before(async () => {
    [quayline, game] = await Promise.all([startBridge(), startTestGameServer()]);
    bridge = await pairedBridge(quayline);
  });
  after(() => Promise.all([quayline?.stop(), game?.stop()]));

  const refused = [
    ["nothing.quayline.test", 25565, "server_address_unavailable"],
    ["private.quayline.test", 25565, "private_address_not_allowed"],
    ["192.168.77.1", 25565, "private_address_not_allowed"],
    ["127.0.0.1", 25565, "private_address_not_allowed"],
    [gameHost, 0, "invalid_address"],
    [gameHost, 65536, "invalid_address"],
    [gameHost, "25565.0", "invalid_address"],
    ["bad host", 25565, "invalid_address"],
  ];

  test("check allows a public server, also one that is not listening, and by name", async () => {
    assert.equal(await bridge.check(gameHost), true);
    assert.equal(await bridge.check(silentHost, 25565), true);
    assert.equal(await bridge.check("game.quayline.test", "25565"), true);
    assert.equal(await bridge.check("[2a00::4]", 25565), true);
  });

  for (const [host, port, code] of refused) {
    test(`check and connect refuse ${host}:${port} with ${code}`, async () => {
      await rejectsWith(bridge.check(host, port), code, 400);
      await rejectsWith(bridge.connect(host, port), code, 400);
    });
  }

  test("connect to a server that is not listening: connection_failed_or_busy", async () => {
    await rejectsWith(bridge.connect(silentHost, 25565), "connection_failed_or_busy");
    await quayline.waitForLog(/\[connect\] failed 1\.2\.3\.5:25565$/);
  });

  test("connect while 32 relays are open: connection_failed_or_busy, and open again once one ends", async () => {
    const relays = await Promise.all(Array.from({ length: 32 }, () => bridge.connect(gameHost)));
    try {
      await rejectsWith(bridge.connect(gameHost), "connection_failed_or_busy");
      relays.pop().close();
      await new Promise((resolve) => setTimeout(resolve, 100));
      relays.push(await bridge.connect(gameHost));
    } finally {
      for (const relay of relays) relay.close();
    }
  });

  test("an aborted connect rejects with the signal's reason", async () => {
    const controller = new AbortController();
    const connecting = bridge.connect(gameHost, 25565, { signal: controller.signal });
    controller.abort();
    await assert.rejects(connecting, { name: "AbortError" });
  });
});

describe("relay", { skip: needsNetwork }, () => {
  let quayline;
  let bridge;
  let game;
  before(async () => {
    [quayline, game] = await Promise.all([startBridge(), startTestGameServer({ motd: "relayed" })]);
    bridge = await pairedBridge(quayline);
  });
  after(() => Promise.all([quayline?.stop(), game?.stop()]));

  test("status ping over the socket's streams, written in pieces before the relay opened", async () => {
    const socket = bridge.socket(gameHost, 25565);
    const next = packets(socket.readable);
    const writer = socket.writable.getWriter();
    const hello = handshake(gameHost, 25565, 1);
    // Three pieces of the handshake and the status request, all queued.
    await writer.write(hello.subarray(0, 3));
    await writer.write(hello.subarray(3, 9));
    socket.write(hello.subarray(9));
    socket.write(packet(0));
    assert.equal(socket.isOpen, false);
    await socket.opened;

    const response = await next();
    assert.equal(response.id, 0);
    const status = JSON.parse(readString(response.body));
    assert.equal(status.version.protocol, 340);
    assert.match(JSON.stringify(status.description), /relayed/);

    const stamp = Buffer.from("0123456789abcdef", "hex").subarray(0, 8);
    await writer.write(packet(1, stamp));
    const pong = await next();
    assert.deepEqual([pong.id, Buffer.from(pong.body)], [1, stamp]);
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
      username: "Relayed", version: "1.12.2", host: gameHost, port: 25565, auth: "offline",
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
      host: gameHost, port: 25565, version: "1.12.2",
      connect: (client) => client.setSocket(bridge.socket(gameHost, 25565).toDuplex(Duplex)),
    });
    assert.match(JSON.stringify(status.description), /relayed/);
  });

  test("a failed relay reaches minecraft-protocol's client as its error, with the code", async () => {
    const client = minecraft.createClient({
      username: "Nobody", version: "1.12.2", host: silentHost, port: 25565, auth: "offline",
      connect: (client) => client.setSocket(bridge.socket(silentHost, 25565).toDuplex(Duplex)),
    });
    const error = await new Promise((resolve) => client.once("error", resolve));
    assert.equal(error.code, "connection_failed_or_busy");
  });

  test("a refused first packet ends the relay from the bridge's side; text is never sent", async () => {
    const socket = await bridge.connect(gameHost);
    assert.throws(() => socket.write("hello"), TypeError);
    socket.write(packet(1, varInt(0)));
    assert.deepEqual(await socket.closed, { by: "bridge", code: 1006, reason: "" });
    assert.equal(socket.write(new Uint8Array([1])), false);
  });
});
