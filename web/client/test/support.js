// What the tests of quayline-client share: the browser's part that Node lacks
// (an Origin on every request), the network's fixtures, and the few packets of
// the game's protocol that the tests write by hand.
import { createRequire } from "node:module";
import WebSocket from "ws";
import { currentNetwork, networkSkipReason } from "../../testing/network.js";
import { startGameServer } from "../../testing/game-server.js";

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

// Packets of the handshaking and status states, uncompressed.
export function varInt(value) {
  const bytes = [];
  let rest = value >>> 0;
  do {
    bytes.push((rest & 0x7f) | (rest > 0x7f ? 0x80 : 0));
    rest >>>= 7;
  } while (rest);
  return Buffer.from(bytes);
}

export function packet(id, ...fields) {
  const body = Buffer.concat([varInt(id), ...fields]);
  return Buffer.concat([varInt(body.length), body]);
}

export function handshake(host, port, nextState, protocolVersion = 340) {
  const name = Buffer.from(host);
  const portBytes = Buffer.alloc(2);
  portBytes.writeUInt16BE(port);
  return packet(0, varInt(protocolVersion), varInt(name.length), name, portBytes, varInt(nextState));
}

export function readString(bytes) {
  let length = 0;
  let offset = 0;
  do {
    length |= (bytes[offset] & 0x7f) << (7 * offset);
  } while (bytes[offset++] & 0x80);
  return Buffer.from(bytes.subarray(offset, offset + length)).toString();
}

// Reads whole packets from a ReadableStream of bytes.
export function packets(readable) {
  const reader = readable.getReader();
  let buffered = Buffer.alloc(0);
  const readVarInt = (bytes, offset) => {
    let value = 0;
    for (let i = 0; i < 5 && offset + i < bytes.length; i++) {
      value |= (bytes[offset + i] & 0x7f) << (7 * i);
      if (!(bytes[offset + i] & 0x80)) return { value, next: offset + i + 1 };
    }
    return null;
  };
  return async function next() {
    for (;;) {
      const length = readVarInt(buffered, 0);
      if (length && buffered.length >= length.next + length.value) {
        const body = buffered.subarray(length.next, length.next + length.value);
        buffered = buffered.subarray(length.next + length.value);
        const id = readVarInt(body, 0);
        return { id: id.value, body: body.subarray(id.next) };
      }
      const { value, done } = await reader.read();
      if (done) return null;
      buffered = Buffer.concat([buffered, value]);
    }
  };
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
