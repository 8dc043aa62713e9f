// The status ping over a stand-in relay: the packets it writes and reads, what
// it makes of a server that answers badly or not at all, and how many pings a
// Bridge runs at once.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Bridge } from "../lib/bridge.js";
import { variantHint } from "../lib/errors.js";
import { TaskQueue } from "../lib/queue.js";
import { packetReader } from "../lib/status-ping.js";
import { packet, packets, readString, varInt } from "../../testing/packets.js";
import { FakeWebSocket, memoryStorage } from "./fakes.js";

const statusPacket = (status) => {
  const text = Buffer.from(JSON.stringify(status));
  return packet(0, varInt(text.length), text);
};

// A game server behind each relay: opens at once, answers the status request
// and the ping as `answer` says. `open` counts the relays open at once.
function gameServers(answer = {}) {
  const seen = { open: 0, most: 0, handshakes: [] };
  class GameServer extends FakeWebSocket {
    constructor(url, protocols) {
      super(url, protocols);
      const stream = new ReadableStream({ start: (controller) => (this.toServer = controller) });
      const next = packets(stream);
      queueMicrotask(async () => {
        this.accept();
        seen.most = Math.max(seen.most, ++seen.open);
        const handshake = await next();
        seen.handshakes.push(handshake);
        await next(); // the status request
        if (answer.silent) return;
        this.receive(answer.reply ?? statusPacket({ players: { online: 3, max: 20 } }));
        await next(); // the ping
        this.receive(packet(1, Buffer.alloc(8)));
      });
    }
    send(data) {
      super.send(data);
      this.toServer.enqueue(new Uint8Array(data));
    }
    end(code, reason) {
      if (this.readyState !== 3) seen.open--;
      super.end(code, reason);
    }
  }
  return { GameServer, seen };
}

const bridgeWith = (WebSocket, options = {}) =>
  new Bridge({ WebSocket, storage: memoryStorage(), fetch: async () => new Response("{}"), ...options });

describe("a status ping", () => {
  test("writes the handshake for the host and port it pings, and gives the status with latencyMs", async () => {
    const { GameServer, seen } = gameServers();
    const status = await bridgeWith(GameServer).ping("mc.example.net", 25566);
    assert.deepEqual(status.players, { online: 3, max: 20 });
    assert.equal(typeof status.latencyMs, "number");
    const { id, body } = seen.handshakes[0];
    assert.equal(id, 0);
    assert.match(readString(body.subarray(2)), /^mc\.example\.net$/);
    assert.equal(body.readUInt16BE(body.length - 3), 25566);
    assert.equal(body.at(-1), 1, "asks for the status");
  });

  test("a server that answers out of protocol is invalid_status_answer; nothing whole in time, connection_failed with the ping's hint", async () => {
    for (const [answer, code] of [
      [{ reply: packet(5, Buffer.from("??")) }, "invalid_status_answer"],
      [{ reply: Buffer.from([0x80, 0x80]) }, "connection_failed"],
      [{ silent: true }, "connection_failed"],
    ]) {
      const { GameServer } = gameServers(answer);
      const started = Date.now();
      await assert.rejects(bridgeWith(GameServer).ping("mc.example.net", 25565, { timeoutMs: 200 }), (error) => {
        assert.equal(error.code, code);
        if (code === "connection_failed") assert.equal(error.hint, variantHint("connection_failed", "ping"));
        return true;
      });
      assert.ok(Date.now() - started < 2000);
    }
  });

  test("pingAll runs pingConcurrency at once and gives results in the list's order", async () => {
    const { GameServer, seen } = gameServers();
    const servers = Array.from({ length: 7 }, (_, i) => ({ host: `s${i}.example`, port: 25565 + i }));
    const order = [];
    const results = await bridgeWith(GameServer, { pingConcurrency: 2 }).pingAll(servers, {
      onResult: (_result, index) => order.push(index),
    });
    assert.equal(seen.most, 2);
    assert.deepEqual(
      results.map((result) => [result.host, result.status.players.online]),
      servers.map((server) => [server.host, 3]),
    );
    assert.equal(order.length, 7);
  });
});

describe("the status packets", () => {
  const streamOf = (...chunks) =>
    new ReadableStream({
      start(controller) {
        for (const chunk of chunks) controller.enqueue(new Uint8Array(chunk));
        controller.close();
      },
    });

  test("a packet split anywhere is read whole", async () => {
    const bytes = Buffer.concat([statusPacket({ a: 1 }), packet(1, Buffer.alloc(8))]);
    for (let cut = 1; cut < bytes.length; cut++) {
      const reader = packetReader(streamOf(bytes.subarray(0, cut), bytes.subarray(cut)));
      assert.equal((await reader.next()).id, 0);
      assert.equal((await reader.next()).id, 1);
    }
  });

  test("a packet longer than a status answer can be is refused before it is read", async () => {
    const reader = packetReader(streamOf(varInt(1 << 20)));
    await assert.rejects(reader.next(), /a status packet of 1048576 bytes/);
  });
});

test("a task queue keeps its order and lets an aborted waiter go", async () => {
  const queue = new TaskQueue(1);
  const ran = [];
  const release = [];
  const task = (name) => () => new Promise((resolve) => release.push(() => resolve(ran.push(name))));
  const controller = new AbortController();
  const first = queue.run(task("first"));
  const aborted = queue.run(task("aborted"), controller.signal);
  const last = queue.run(task("last"));
  controller.abort(new Error("no longer wanted"));
  await assert.rejects(aborted, /no longer wanted/);
  await Promise.resolve();
  release.shift()();
  await first;
  await new Promise((resolve) => setTimeout(resolve, 0));
  release.shift()();
  await last;
  assert.deepEqual(ran, ["first", "last"]);
});
