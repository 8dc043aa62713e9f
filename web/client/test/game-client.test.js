// The kit's game client (quayline-client/minecraft, bundled as a page bundles
// it) through the real bridge to a real game server: the join's steps come as
// events, and a game that ends other than by the page says why, as a
// BridgeError before the library's "end".
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Bridge } from "../quayline-client.js";
import { startBridge } from "../../testing/bridge.js";
import { browserLike, bundledGameKit as bundledKit, gameHost, needsNetwork, startTestGameServer } from "./support.js";

// Plays on a server at `port` until the game ends; resolves to what the client
// emitted, in order: progress steps, "login", the error's code and hint, "end".
function play(kit, bridge, port, options = {}) {
  const client = kit.createClient(bridge, { host: gameHost, port, username: "Tester", version: "1.12.2", ...options });
  const seen = [];
  client.on("progress", ({ step }) => seen.push(step));
  client.on("login", () => seen.push("login"));
  client.on("error", (error) => seen.push({ code: error.code, hint: error.hint }));
  return { client, ended: new Promise((resolve) => client.once("end", () => resolve([...seen, "end"]))) };
}

describe("the kit's game client", { skip: needsNetwork }, () => {
  let kit;
  let bridgeProcess;
  let bridge;
  const servers = {};
  before(async () => {
    kit = await bundledKit();
    bridgeProcess = await startBridge();
    const options = browserLike();
    bridge = new Bridge(options);
    await bridge.pair(bridgeProcess.code);
    const cases = {
      kick: { kick: "Kicked by the test" },
      close: "close",
      silent: "fall-silent",
      channels: "plugin-channels",
      plain: undefined,
    };
    let port = 25601;
    for (const [name, afterLogin] of Object.entries(cases)) {
      servers[name] = { port, server: await startTestGameServer({ port, afterLogin }) };
      port++;
    }
  });
  after(async () => {
    for (const { server } of Object.values(servers)) await server.stop();
    await bridgeProcess?.stop();
  });

  test("a kick: the join's steps, then kicked with the server's reason as text, before end", async () => {
    const { ended } = play(kit, bridge, servers.kick.port);
    assert.deepEqual(await ended, [
      "connecting",
      "logging_in",
      "joining",
      "login",
      { code: "kicked", hint: "The server ended the game. Kicked by the test" },
      "end",
    ]);
  });

  test("a server that closes the connection without a word: server_closed", async () => {
    const { ended } = play(kit, bridge, servers.close.port);
    const seen = await ended;
    assert.deepEqual(seen.at(-2), {
      code: "server_closed",
      hint: "The server closed the connection: rejoin, or try again later.",
    });
  });

  test("a server that falls silent: network_failed once the keep-alive gives up", async () => {
    const { ended } = play(kit, bridge, servers.silent.port, { checkTimeoutInterval: 500 });
    assert.equal((await ended).find((item) => item.code)?.code, "network_failed");
  });

  test("a game the page ends says nothing more; the relay was refused: its code", async () => {
    const { client, ended } = play(kit, bridge, servers.plain.port);
    await new Promise((resolve) => client.once("login", resolve));
    client.end("bye");
    assert.deepEqual(await ended, ["connecting", "logging_in", "joining", "login", "end"]);
    const refused = play(kit, bridge, 25699);
    assert.equal((await refused.ended).find((item) => item.code)?.code, "connection_failed");
  });

  test("plugin channels: the protocol's named types read and written, several names registered at once", async () => {
    const { client, ended } = play(kit, bridge, servers.channels.port);
    await new Promise((resolve) => client.once("login", resolve));
    client.registerChannel("quayline:echo", "string", true);
    const registered = new Promise((resolve) => client.once("REGISTER", resolve));
    const echoed = new Promise((resolve) => client.once("quayline:echo", resolve));
    assert.deepEqual(await registered, ["x", "y"]);
    assert.equal(await echoed, "hello");
    client.writeChannel("quayline:echo", "hi");
    client.writeChannel("REGISTER", ["a", "b", "c"]);
    const { server } = servers.channels;
    const sent = async (channel, data) =>
      server.waitFor("custom_payload", (event) => event.channel === channel && event.data === data);
    await sent("REGISTER", Buffer.from("quayline:echo\0").toString("hex"));
    await sent("quayline:echo", Buffer.from("\x02hi").toString("hex"));
    await sent("REGISTER", Buffer.from("a\0b\0c\0").toString("hex"));
    client.end("bye");
    await ended;
  });

  test("with the account, which this bridge has not signed in: account_signed_out, then end, no relay", async () => {
    const { ended } = play(kit, bridge, servers.plain.port, { account: true });
    assert.deepEqual(await ended, [
      "connecting",
      {
        code: "account_signed_out",
        hint: "Sign in to your game account: start the sign-in here, or run quayline -signin.",
      },
      "end",
    ]);
  });

  test("Quayline stopping during a game: bridge_stopped", async () => {
    const { client, ended } = play(kit, bridge, servers.plain.port);
    await new Promise((resolve) => client.once("login", resolve));
    await bridgeProcess.stop();
    bridgeProcess = null;
    assert.deepEqual((await ended).slice(-2), [
      { code: "bridge_stopped", hint: "Quayline stopped during the game: start it again, then rejoin." },
      "end",
    ]);
  });
});
