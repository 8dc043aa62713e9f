// What the tests of quayline-client share: the browser's part that Node lacks
// (an Origin on every request) and the network's fixtures. The game's packets
// the tests write by hand come from web/testing/packets.js.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { webcrypto } from "node:crypto";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import WebSocket from "ws";
import { Bridge, BridgeError } from "../quayline-client.js";
import { currentNetwork, networkSkipReason } from "../../testing/network.js";
import { startGameServer } from "../../testing/game-server.js";
import { minecraft } from "../esbuild.js";

export const pageOrigin = "http://localhost:8080";
export const network = currentNetwork();
// Given to test() as its skip option: false, or why the test cannot run here.
export const needsNetwork = network ? false : networkSkipReason();
export const minecraftProtocol = createRequire(import.meta.url).resolve("minecraft-protocol");

// Names the tests' DNS server knows (see run.js).
export const gameHost = "1.2.3.4";
export const silentHost = "1.2.3.5"; // a public address where nothing listens

// Bridge options that make Node send what a browser sends by itself.
export function browserLike(origin = pageOrigin) {
  class OriginWebSocket extends WebSocket {
    constructor(url, protocols) {
      super(url, protocols, { origin });
    }
  }
  const requests = [];
  return {
    storage: null,
    timeoutMs: 2000,
    WebSocket: OriginWebSocket,
    requests,
    fetch(url, init = {}) {
      requests.push({ url: String(url), init });
      return fetch(url, { ...init, headers: { ...init.headers, Origin: origin } });
    },
  };
}

// A plain TCP server on silentHost:port in the internet namespace, running
// `onConnection(socket)` (source text) for each connection.
export async function startRawServer(t, port, onConnection) {
  const server = network.spawnIn(
    network.internet,
    process.execPath,
    [
      "-e",
      `
    require("node:net").createServer(${onConnection}).listen(${port}, "${silentHost}", () => console.log("up"));
  `,
    ],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  t.after(() => server.kill());
  await new Promise((resolve) => server.stdout.once("data", resolve));
}

export function startTestGameServer(options = {}) {
  return startGameServer({ namespace: network.internet, host: gameHost, minecraftProtocol, ...options });
}

export function waitForEvent(target, type, predicate = () => true, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      target.removeEventListener(type, listener);
      reject(new Error(`no ${type} event within ${timeoutMs} ms`));
    }, timeoutMs);
    const listener = (event) => {
      if (!predicate(event)) return;
      clearTimeout(timer);
      target.removeEventListener(type, listener);
      resolve(event);
    };
    target.addEventListener(type, listener);
  });
}

// Asserts that `promise` rejects with a BridgeError of this code (and status), with a hint.
export async function rejectsWith(promise, code, status) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof BridgeError, `not a BridgeError: ${error}`);
    assert.equal(error.code, code);
    if (status !== undefined) assert.equal(error.status, status);
    assert.ok(error.hint.length > 10);
    return true;
  });
}

// A Bridge paired with the running executable `quayline`.
export async function pairedBridge(quayline, options = browserLike()) {
  const bridge = new Bridge(options);
  await bridge.pair(quayline.code);
  return bridge;
}

// quayline-client/minecraft bundled as a page bundles it, for game version 1.12.2, imported.
export async function bundledGameKit() {
  // The page bundle takes its random bytes from the browser's global crypto, which Node 18 lacks.
  globalThis.crypto ??= webcrypto;
  const kit = join(dirname(fileURLToPath(import.meta.url)), "..");
  const result = await esbuild.build({
    stdin: { contents: 'export { createClient, ping } from "quayline-client/minecraft";', resolveDir: kit },
    bundle: true,
    format: "esm",
    write: false,
    logLevel: "silent",
    absWorkingDir: kit,
    plugins: [minecraft({ versions: ["1.12.2"] })],
  });
  return import(`data:text/javascript;base64,${Buffer.from(result.outputFiles[0].contents).toString("base64")}`);
}
