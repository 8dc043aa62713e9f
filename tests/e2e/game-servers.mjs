// Offline-mode game servers for the end-to-end test, on every address of the "internet" namespace:
// "one" on port 25565 (reached by name and by IPv6 literal), "two" on 25570 (reached through an
// SRV record), "slow" on 25575, which takes a moment to answer a ping so that pings overlap, all
// of the examples' older game version, and "newest" on 25566, of the newest version the game
// library supports. All answer the server list ping with their own MOTD, players and favicon; they
// also take logins and echo chat to everyone, like a vanilla server's chat. Prints "ready" once all
// listen; ends on SIGTERM. `node game-servers.mjs online` starts the online-mode servers of
// onlineServers instead.
import mc from "minecraft-protocol";
import nbt from "prismarine-nbt";
import minecraftData from "minecraft-data";
import { readFileSync } from "node:fs";
import { gameVersions } from "../../web/examples/shared/version.js";

export const newestVersion = gameVersions[0];
export const olderVersion = gameVersions[gameVersions.length - 1];
const favicon =
  "data:image/png;base64," + readFileSync(new URL("./fixtures/server-icon.png", import.meta.url)).toString("base64");
const sample = [
  { name: "Alex", id: "8667ba71-b85a-4004-af54-457a9734eed7" },
  { name: "Steve", id: "ec561538-f3fd-461d-aff5-086b22154bce" },
];

export const servers = {
  one: {
    port: 25565,
    motd: {
      text: "",
      extra: [
        { text: "Quayline ", color: "gold", bold: true },
        { text: "Test Server", color: "aqua" },
        { text: "\n§aGreen §cRed §nunderlined§r §7and plain" },
      ],
    },
    motdText: "Quayline Test Server\nGreen Red underlined and plain",
    version: olderVersion,
  },
  newest: {
    port: 25566,
    motd: "§bThe newest game version",
    motdText: "The newest game version",
    version: newestVersion,
  },
  two: {
    port: 25570,
    motd: "§6SRV §fserver on port §e25570",
    motdText: "SRV server on port 25570",
    version: olderVersion,
  },
  online: {
    port: 25567,
    motd: "Online mode",
    motdText: "Online mode",
    onlineMode: true,
    version: olderVersion,
  },
  slow: {
    port: 25575,
    motd: "Slow to answer",
    motdText: "Slow to answer",
    answerDelayMs: 300,
    version: olderVersion,
  },
};

// Online-mode servers of both versions, which check each login with the session service
// (sessionserver.mojang.com, the stand-in of web/testing/account-services.js in the test network):
// started instead of the servers above by `node game-servers.mjs online`.
export const onlineServers = {
  newest: { port: 25566, motd: "Online mode, newest", onlineMode: true, version: newestVersion },
  older: { port: 25565, motd: "Online mode, older", onlineMode: true, version: olderVersion },
};

function start({ port, motd, answerDelayMs = 0, version, onlineMode = false }) {
  const server = mc.createServer({
    host: "::",
    port,
    version,
    "online-mode": onlineMode,
    maxPlayers: 20,
    favicon,
    motdMsg: typeof motd === "string" ? undefined : motd,
    motd: typeof motd === "string" ? motd : "",
    beforePing: (response, client, answer) => {
      response.players.online = sample.length;
      response.players.sample = sample;
      setTimeout(() => answer(null, response), answerDelayMs);
    },
  });
  server.on("playerJoin", (client) => join(server, client));
  return new Promise((resolve) => server.on("listening", () => resolve(server)));
}

// A chat component as each version carries it: an NBT tag from 1.20.3 on, JSON text before.
function toNbt(value) {
  if (typeof value === "string") return nbt.string(value);
  if (Array.isArray(value))
    return nbt.list(nbt.comp(value.map((item) => toNbt(typeof item === "string" ? { text: item } : item).value)));
  return nbt.comp(Object.fromEntries(Object.entries(value).map(([key, item]) => [key, toNbt(item)])));
}

export function say(server, message, position = 1) {
  const data = minecraftData(server.mcversion.minecraftVersion);
  for (const client of Object.values(server.clients)) {
    if (data.supportFeature("chatPacketsUseNbtComponents"))
      client.write("system_chat", { content: toNbt(message), isActionBar: false });
    else if (data.supportFeature("signedChat"))
      client.write("system_chat", { content: JSON.stringify(message), isActionBar: false, type: 1 });
    else
      client.write("chat", {
        message: JSON.stringify(message),
        position,
        sender: "00000000-0000-0000-0000-000000000000",
      });
  }
}

function join(server, client) {
  const { loginPacket } = minecraftData(server.mcversion.minecraftVersion);
  client.write("login", {
    ...loginPacket,
    entityId: client.id,
    ...(server.mcversion.minecraftVersion === "1.18.2" && {
      isHardcore: false,
      gameMode: 0,
      previousGameMode: -1,
      worldName: "minecraft:overworld",
      hashedSeed: [0, 0],
      maxPlayers: server.maxPlayers,
      viewDistance: 10,
      reducedDebugInfo: false,
      enableRespawnScreen: true,
      isDebug: false,
      isFlat: true,
    }),
  });
  say(server, { translate: "multiplayer.player.joined", with: [client.username], color: "yellow" });
  const echo = ({ message }) => say(server, { translate: "chat.type.text", with: [client.username, message] }, 0);
  client.on("chat", echo); // before 1.19
  client.on("chat_message", echo);
  client.on("end", () =>
    say(server, { translate: "multiplayer.player.left", with: [client.username], color: "yellow" }),
  );
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const set = process.argv[2] === "online" ? onlineServers : servers;
  const running = await Promise.all(Object.values(set).map(start));
  console.log("ready");
  process.on("SIGTERM", () => {
    for (const server of running) server.close();
    process.exit(0);
  });
}
