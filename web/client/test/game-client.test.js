// The kit's game client (quayline-client/minecraft, bundled as a page bundles
// it) through the real bridge to a real game server: the join's steps come as
// events, and a game that ends other than by the page says why, as a
// BridgeError before the library's "end".
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { webcrypto } from "node:crypto";
import * as esbuild from "esbuild";
import { Bridge } from "../quayline-client.js";
import { minecraft } from "../esbuild.js";
import { startBridge } from "../../testing/bridge.js";
import { browserLike, gameHost, needsNetwork, startTestGameServer } from "./support.js";

const here = join(dirname(fileURLToPath(import.meta.url)), "..");
// The page bundle takes its random bytes from the browser's global crypto, which Node 18 lacks.
globalThis.crypto ??= webcrypto;

async function bundledKit() {
  const result = await esbuild.build({
    stdin: { contents: 'export { createClient } from "quayline-client/minecraft";', resolveDir: here },
    bundle: true,
    format: "esm",
    write: false,
    logLevel: "silent",
    absWorkingDir: here,
    plugins: [minecraft({ versions: ["1.12.2"] })],
  });
  return import(`data:text/javascript;base64,${Buffer.from(result.outputFiles[0].contents).toString("base64")}`);
}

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
    const cases = { kick: { kick: "Kicked by the test" }, close: "close", silent: "fall-silent", plain: undefined };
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
