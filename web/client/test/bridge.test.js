// quayline-client against the real quayline executable, in a test network:
// pairing, status and the destination check (relay.test.js has the relays).
// The bridge and this process are in the player namespace, a game server on
// 1.2.3.4:25565 in the internet namespace.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Bridge, BridgeError } from "../quayline-client.js";
import { startBridge } from "../../testing/bridge.js";
import {
  browserLike,
  pairedBridge,
  rejectsWith,
  gameHost,
  needsNetwork,
  pageOrigin,
  silentHost,
  startTestGameServer,
  waitForEvent,
} from "./support.js";

describe("pairing", { skip: needsNetwork }, () => {
  test("a page goes from unpaired to paired, refuses codes that cannot be right without asking, and forgets", async (t) => {
    const quayline = await startBridge();
    t.after(() => quayline.stop());
    const options = browserLike();
    const bridge = new Bridge(options);

    assert.deepEqual(await bridge.status(), {
      state: "unpaired",
      running: true,
      paired: false,
      protocol: null,
      staleToken: false,
      error: new BridgeError("pairing_required", { status: 401 }),
    });
    assert.ok(
      options.requests.every(({ init }) => !("Authorization" in init.headers)),
      "no token, no Authorization header",
    );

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
    assert.deepEqual(await bridge.status(), {
      state: "ready",
      running: true,
      paired: true,
      protocol: "quayline-v3",
      staleToken: false,
    });
    assert.equal(options.requests.at(-1).init.headers.Authorization, `Bearer ${bridge.token}`);
    await quayline.waitForLog(/\[pair\] paired website http:\/\/localhost:8080$/);

    await rejectsWith(new Bridge(browserLike("http://127.0.0.1:8080")).pair(quayline.code), "pairing_expired", 429);

    bridge.forget();
    assert.equal(bridge.token, null);
    const forgotten = await bridge.status();
    assert.equal(forgotten.state, "unpaired");
    assert.equal(forgotten.staleToken, false);
  });

  test("the fifth wrong code says the code is used up, as the bridge then does", async (t) => {
    const quayline = await startBridge();
    t.after(() => quayline.stop());
    const bridge = new Bridge(browserLike());
    const wrong = quayline.code === "000000" ? "000001" : "000000";
    for (let attempt = 1; attempt <= 4; attempt++) await rejectsWith(bridge.pair(wrong), "invalid_pairing_code", 401);
    await rejectsWith(bridge.pair(wrong), "pairing_code_used_up", 401);
    await rejectsWith(bridge.pair(quayline.code), "pairing_expired", 429);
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
    assert.equal(status.state, "stale_token");
    assert.equal(status.running, true);
    assert.equal(status.paired, false);
    assert.equal(status.staleToken, true);
    assert.equal(status.error.code, "pairing_required");
    assert.match(
      status.error.hint,
      /no longer knows this website, perhaps because it was paired in another browser \(it keeps one browser per website\)/,
    );
    await rejectsWith(bridge.check(gameHost), "pairing_required", 401);
    await rejectsWith(bridge.connect(gameHost), "pairing_required", 401);
  });

  test("a bridge started for another website refuses this page", async (t) => {
    const quayline = await startBridge({ args: ["-origin", "https://play.example"] });
    t.after(() => quayline.stop());
    const bridge = new Bridge(browserLike());
    const status = await bridge.status();
    assert.equal(status.state, "refused");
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

  test("another program on the bridge's port is not taken for the bridge, whatever it answers", async (t) => {
    // What an impostor answers, by path: a body, or a start and a piece it
    // repeats up to 256 MiB for as long as the client reads.
    const answers = {
      ok: ['{"ok":true}'],
      proto: ['{"error":"__proto__"}'],
      constructor: ['{"error":"constructor"}'],
      toString: ['{"error":"toString"}'],
      huge: ['{"error":"', "A".repeat(1 << 20)],
    };
    let answer = "ok";
    let written = 0;
    const impostor = createServer((request, response) => {
      const [first, more] = answers[answer];
      response.writeHead(answer === "ok" ? 200 : 400, {
        "Content-Type": "application/json",
        "Access-Control-Allow-Origin": pageOrigin,
      });
      if (!more) return void response.end(first);
      response.write(first);
      const pour = () => {
        while (written < 256 << 20 && !response.destroyed) {
          written += more.length;
          if (!response.write(more)) return void response.once("drain", pour);
        }
        response.end();
      };
      pour();
    });
    await new Promise((resolve) => impostor.listen(25580, "127.0.0.1", resolve));
    t.after(
      () =>
        new Promise((resolve) => {
          impostor.closeAllConnections();
          impostor.close(resolve);
        }),
    );
    const bridge = new Bridge({ ...browserLike(), timeoutMs: 60000 });
    for (answer of Object.keys(answers)) {
      const status = await bridge.status();
      assert.equal(status.state, "unexpected_reply", answer);
      assert.equal(status.running, false);
      assert.equal(status.error.code, "unexpected_reply");
      assert.equal(
        status.error.hint,
        "Something else than Quayline answered on its port: close that program and restart Quayline.",
      );
      await rejectsWith(bridge.pair("123456"), "unexpected_reply");
    }
    // The kit stopped reading at once: the impostor wrote what the sockets hold, not 256 MiB.
    assert.ok(written < 64 << 20, `the impostor wrote ${written} bytes`);
  });
});

describe("bridge not running", { skip: needsNetwork }, () => {
  test("every call says so: status, pair, check and connect", async () => {
    const bridge = new Bridge(browserLike());
    const status = await bridge.status();
    assert.equal(status.state, "not_running");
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
    // Each wait begins before the change: a poll may see it before stop() or startBridge() returns.
    const stopped = waitForEvent(bridge, "change", (event) => !event.status.running);
    await quayline.stop();
    assert.equal((await stopped).status.error.code, "bridge_unreachable");
    const started = waitForEvent(bridge, "change", (event) => event.status.running && event.status.paired, 10000);
    quayline = await startBridge({ statePath: quayline.statePath });
    await started;
    assert.deepEqual(
      seen.map(({ running, paired }) => [running, paired]),
      [
        [true, true],
        [false, false],
        [true, true],
      ],
    );
  });

  test("watch backs off while the bridge is stopped and stops with its signal", async () => {
    const options = browserLike();
    const bridge = new Bridge(options);
    const seen = [];
    bridge.addEventListener("change", (event) => seen.push(event.status.state));
    const controller = new AbortController();
    bridge.watch({ intervalMs: 50, maxIntervalMs: 400, signal: controller.signal });
    const polls = () => options.requests.filter(({ init }) => init.mode !== "no-cors").length;
    await new Promise((resolve) => setTimeout(resolve, 2000));
    // Every 50 ms that would be 40 polls; doubling up to 400 ms, about 9.
    assert.ok(polls() >= 5 && polls() <= 12, `${polls()} polls in 2 s`);
    assert.deepEqual(seen, ["not_running"]);
    controller.abort();
    const stopped = polls();
    await new Promise((resolve) => setTimeout(resolve, 600));
    assert.equal(polls(), stopped);
  });

  test("a bridge port that never answers: every call rejects with the signal's reason when aborted, and a time-out is not running", async (t) => {
    const held = new Set();
    const silent = createNetServer((connection) => held.add(connection));
    await new Promise((resolve) => silent.listen(25580, "127.0.0.1", resolve));
    t.after(
      () =>
        new Promise((resolve) => {
          for (const connection of held) connection.destroy();
          silent.close(resolve);
        }),
    );
    const bridge = new Bridge({ ...browserLike(), timeoutMs: 60000 });
    for (const call of [
      (signal) => bridge.status({ signal }),
      (signal) => bridge.pair("123456", { signal }),
      (signal) => bridge.check(gameHost, 25565, { signal }),
      (signal) => bridge.ping(gameHost, 25565, { signal }),
    ]) {
      const controller = new AbortController();
      const pending = call(controller.signal);
      setTimeout(() => controller.abort(), 100);
      await assert.rejects(pending, { name: "AbortError" });
      await assert.rejects(call(AbortSignal.abort()), { name: "AbortError" });
    }
    const status = await new Bridge({ ...browserLike(), timeoutMs: 300 }).status();
    assert.equal(status.state, "not_running");
    assert.equal(status.error.code, "bridge_unreachable");
  });
});

describe("destinations", { skip: needsNetwork }, () => {
  let quayline;
  let bridge;
  let game;
  const options = browserLike();
  before(async () => {
    game = await startTestGameServer();
    quayline = await startBridge();
    bridge = await pairedBridge(quayline, options);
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
    test(`check and connect refuse ${host}:${port} with ${code}, connect from the relay's Close alone`, async () => {
      await rejectsWith(bridge.check(host, port), code, 400);
      const asked = options.requests.length;
      await rejectsWith(bridge.connect(host, port), code, 400);
      assert.equal(options.requests.length, asked, "no follow-up requests");
    });
  }

  test("connect to a server that is not listening: connection_failed", async () => {
    await rejectsWith(bridge.connect(silentHost, 25565), "connection_failed", 502);
    await quayline.waitForLog(/\[connect\] failed 1\.2\.3\.5:25565$/);
  });

  test("connect while 32 relays are open: too_many_connections, and open again once one ends", async () => {
    const relays = await Promise.all(Array.from({ length: 32 }, () => bridge.connect(gameHost)));
    try {
      await rejectsWith(bridge.connect(gameHost), "too_many_connections", 503);
      const ended = relays.pop();
      ended.close();
      await ended.closed;
      // The bridge gives the slot back as the relay's handling ends, a moment
      // after the page has seen it close.
      const deadline = Date.now() + 3000;
      for (;;) {
        try {
          relays.push(await bridge.connect(gameHost));
          break;
        } catch (error) {
          if (error.code !== "too_many_connections" || Date.now() > deadline) throw error;
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
      }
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
