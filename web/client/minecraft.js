// The game library (npm minecraft-protocol) in a page, through the bridge: a
// logged-in offline-mode client and the server list ping, each on a relay of
// the Bridge the page passes. Bundle the page with quayline-client/esbuild,
// which supplies the Node modules the library loads and the protocol data of
// the game versions the page chooses; importing this module without it fails
// at build time.
import { Duplex } from "readable-stream";
import createLibraryClient from "minecraft-protocol/src/createClient.js";
import libraryPing from "minecraft-protocol/src/ping.js";
import bundled from "quayline-client:game-versions";
import { BridgeError } from "./lib/errors.js";

// The game versions whose protocol data the bundle holds, as given to the plugin.
export const gameVersions = Object.freeze([...bundled.versions]);
// The minecraft-protocol release the bundle was built with.
export const libraryVersion = bundled.library;

function checkVersion(version) {
  if (!gameVersions.includes(version)) {
    throw new RangeError(
      `game version ${JSON.stringify(version)} is not in this page's bundle (it has ${gameVersions.join(", ")}): add it to the versions given to quayline-client/esbuild`,
    );
  }
}

// The 32 hexadecimal digits of a profile id in the dashed form the library writes.
const dashed = (id) => id.replace(/^(.{8})(.{4})(.{4})(.{4})(.{12})$/, "$1-$2-$3-$4-$5");

// A client of minecraft-protocol (createClient). Without account, it logs in
// without an account: the player's name is theirs to choose, and a server in
// online mode ends it with a BridgeError "online_mode_server". With account:
// true, the bridge logs in with the player's game account (Bridge.account()):
// the name and id are the account's, the bridge answers the server's
// encryption request and encrypts the stream, and the page holds no token and
// does no cryptography; a failure ends the client with its BridgeError
// (account_signed_out, account_not_allowed, session_banned, ...). Events and
// methods are the library's ("login", "end", "error", write, chat, end).
export function createClient(
  bridge,
  { host, port = 25565, username, version = gameVersions[0], auth = "offline", account = false, signal, ...options },
) {
  checkVersion(version);
  if (auth !== "offline")
    throw new TypeError(`auth "${auth}" is not for pages: pass account: true to log in with the player's account`);
  const connect = (client) => client.setSocket(bridge.socket(host, port, { signal, account }).toDuplex(Duplex));
  if (!account) return createLibraryClient({ ...options, host, port, username, version, auth: "offline", connect });
  // The login waits for the account's name and id; the relay opens once they are known.
  return createLibraryClient({
    ...options,
    host,
    port,
    version,
    auth: (client, libraryOptions) => {
      bridge
        .account({ signal })
        .then((found) => {
          if (found.state !== "ready") throw new BridgeError(accountCodes[found.state] ?? "account_signed_out");
          client.username = found.name;
          client.uuid = dashed(found.id);
          libraryOptions.username = found.name;
          connect(client);
        })
        .catch((error) => client.emit("error", error));
    },
    connect,
  });
}

// The error code for an account that is not ready for this website.
const accountCodes = Object.freeze({
  unavailable: "online_play_unavailable",
  signed_out: "account_signed_out",
  signing_in: "account_signed_out",
  not_allowed: "account_not_allowed",
});

// The server list ping as the library does it, for a server of `version`
// (the answer carries the server's own version whatever is asked). Resolves to
// { version, players, description, favicon, latency }; gives up after
// timeoutMs. Settles only once its relay has closed, so that a page counting
// pings counts the bridge's relays.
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
        socket = bridge.socket(host, port, { signal });
        client.setSocket(socket.toDuplex(Duplex));
      },
    });
  } finally {
    socket?.close();
    await socket?.closed;
  }
}
