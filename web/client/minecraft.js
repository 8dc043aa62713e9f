// The game library (npm minecraft-protocol) in a page, through the bridge: a
// logged-in offline-mode client and the server list ping, each on a relay of
// the Bridge the page passes. Bundle the page with quayline-client/esbuild,
// which supplies the Node modules the library loads and the protocol data of
// the game versions the page chooses; importing this module without it fails
// at build time.
import { Duplex } from "readable-stream";
import createLibraryClient from "minecraft-protocol/src/createClient.js";
import libraryPing from "minecraft-protocol/src/ping.js";
import { prepare } from "minecraft-protocol/src/transforms/serializer.js";
import nbt from "prismarine-nbt";
import bundled from "quayline-client:game-versions";
import { BridgeError } from "./lib/errors.js";
import { errorCodes } from "./lib/codes.js";
import { toPlainText } from "./text.js";

// The game versions whose protocol data the bundle holds, as given to the plugin.
export const gameVersions = Object.freeze([...bundled.versions]);
// The minecraft-protocol release the bundle was built with.
export const libraryVersion = bundled.library;

// Each version's packet readers and writers are made ready while the page is
// idle after loading, so that the first join does not wait for them.
const whenIdle = globalThis.requestIdleCallback
  ? (callback) => globalThis.requestIdleCallback(() => callback(), { timeout: 1000 })
  : (callback) => setTimeout(callback, 0);
for (const version of gameVersions) prepare(version, whenIdle);

function checkVersion(version) {
  if (!gameVersions.includes(version)) {
    throw new RangeError(
      `game version ${JSON.stringify(version)} is not in this page's bundle (it has ${gameVersions.join(", ")}): add it to the versions given to quayline-client/esbuild`,
    );
  }
}

// The 32 hexadecimal digits of a profile id in the dashed form the library writes.
const dashed = (id) => id.replace(/^(.{8})(.{4})(.{4})(.{4})(.{12})$/, "$1-$2-$3-$4-$5");

// The error code for an account that is not ready for this website.
const accountCodes = Object.freeze({
  unavailable: "online_play_unavailable",
  signed_out: "account_signed_out",
  signing_in: "account_signed_out",
  not_allowed: "account_not_allowed",
});

// A client of minecraft-protocol (createClient). Without account, it logs in
// without an account: the player's name is theirs to choose, and a server in
// online mode ends it with a BridgeError "online_mode_server". With account:
// true, the bridge logs in with the player's game account (Bridge.account()):
// the name and id are the account's, the bridge answers the server's
// encryption request and encrypts the stream, and the page holds no token and
// does no cryptography; a failure ends the client with its BridgeError
// (account_signed_out, account_not_allowed, session_banned, ...). Events and
// methods are the library's ("login", "end", "error", write, chat, end), and:
//   "progress" ({ step }): "connecting" (opening the relay), "logging_in" (the
//     relay is open: handshake and login), "joining" (logged in: the server
//     sets up the world; "login" follows);
//   "error" (a BridgeError) before "end" when the game ends other than by the
//     page: "kicked" (its hint ends with the server's reason as text),
//     "bridge_stopped", "server_closed" or "network_failed".
export function createClient(
  bridge,
  { host, port = 25565, username, version = gameVersions[0], auth = "offline", account = false, signal, ...options },
) {
  checkVersion(version);
  if (auth !== "offline")
    throw new TypeError(`auth "${auth}" is not for pages: pass account: true to log in with the player's account`);
  let relay = null;
  let kickReason;
  const connect = (client) => {
    relay = bridge.socket(host, port, { signal, account });
    relay.opened.then(
      () => client.emit("progress", { step: "logging_in" }),
      () => {},
    );
    client.setSocket(relay.toDuplex(Duplex, { beforeEnd: () => explainEnd() }));
  };
  // With the account, the login waits for its name and id; the relay opens once they are known.
  const logInWithAccount = (client, libraryOptions) => {
    bridge
      .account({ signal })
      .then((found) => {
        if (found.state !== "ready") throw new BridgeError(accountCodes[found.state] ?? "account_signed_out");
        client.username = libraryOptions.username = found.name;
        client.uuid = dashed(found.id);
        connect(client);
      })
      .catch((error) => {
        // No socket yet, so the library would never say "end": the kit says it, as for any failure.
        client.emit("error", error);
        client.ended = true;
        client.emit("end", error.code);
      });
  };
  const client = createLibraryClient({
    ...options,
    host,
    port,
    version,
    // The library asks for a name before it starts; the account's replaces this one before the
    // relay opens, whatever the page passed.
    ...(account ? { username: "account", auth: logInWithAccount } : { username, auth: "offline" }),
    connect,
  });
  queueMicrotask(() => client.emit("progress", { step: "connecting" }));
  const onState = (state) => {
    if (state !== "configuration" && state !== "play") return;
    client.off("state", onState);
    client.emit("progress", { step: "joining" });
  };
  client.on("state", onState);
  for (const packet of ["kick_disconnect", "disconnect"]) client.on(packet, ({ reason }) => (kickReason = reason));

  // The library says only that its socket closed; the page learns why.
  async function explainEnd() {
    const why = await relay.closed;
    if (why.by === "page" || why.error) return;
    // Asking the bridge also lets the last packets through the library's streams.
    const status = await bridge.status();
    let error;
    if (kickReason !== undefined) {
      error = new BridgeError("kicked", { hint: `${errorCodes.kicked.hint} ${reasonText(kickReason)}`.trim() });
    } else if (status.state === "not_running") error = new BridgeError("bridge_stopped");
    else if (globalThis.navigator?.onLine === false) error = new BridgeError("network_failed");
    else error = new BridgeError("server_closed");
    if (client.listenerCount("error") > 0) client.emit("error", error);
  }

  // The library's keep-alive gives up after 30 s without a word from the server.
  const emit = client.emit;
  client.emit = function (name, error, ...rest) {
    if (name === "error" && /^client timed out after/.test(error?.message))
      return emit.call(this, name, new BridgeError("network_failed", { cause: error }), ...rest);
    return emit.call(this, name, error, ...rest);
  };
  return client;
}

// A kick's reason as plain text: a JSON chat component, or NBT from 1.20.3 on.
function reasonText(reason) {
  let component = reason;
  if (typeof reason === "string") {
    try {
      component = JSON.parse(reason);
    } catch {
      component = reason;
    }
  } else if (reason !== null && typeof reason === "object" && "type" in reason && "value" in reason) {
    component = nbt.simplify(reason);
  }
  return toPlainText(component);
}

// A status answer out of the game's protocol: the framing refused it, a packet
// did not read (or ran past its end), or the status is not JSON.
const outOfProtocol = (error) =>
  error?.code === "game_protocol_error" ||
  error instanceof SyntaxError ||
  error?.partialReadError === true ||
  /^Deserialization error/.test(error?.message);

// The server list ping as the library does it, for a server of `version`
// (the answer carries the server's own version whatever is asked). Resolves to
// { version, players, description, favicon, latency }; gives up after
// timeoutMs. An answer out of the game's protocol rejects with a BridgeError
// "invalid_status_answer", as Bridge.ping does. Settles only once its relay
// has closed, so that a page counting pings counts the bridge's relays.
export async function ping(bridge, { host, port = 25565, version = gameVersions[0], timeoutMs = 10000, signal }) {
  checkVersion(version);
  let socket = null;
  try {
    return await libraryPing({
      host,
      port,
      version,
      closeTimeout: timeoutMs,
      noPongTimeout: timeoutMs / 2,
      connect: (client) => {
        client.on("state", () => client.deserializer.on("partial_read", (error) => client.emit("error", error)));
        socket = bridge.socket(host, port, { signal });
        client.setSocket(socket.toDuplex(Duplex));
      },
    });
  } catch (error) {
    if (!(error instanceof BridgeError) && !signal?.aborted && outOfProtocol(error))
      throw new BridgeError("invalid_status_answer", { cause: error });
    throw error;
  } finally {
    socket?.close();
    await socket?.closed;
  }
}
