// Hostile game servers for tests/e2e/hostile.mjs, on every address of the "internet" namespace.
// Each port is one thing a server on the internet may send to a page; `hostile` below lists them
// with what the page should show. Status servers answer the server list ping by hand; chat servers
// are offline servers of the examples' older game version (npm minecraft-protocol, compression on)
// that log the player in and then send their case. Prints "ready" once all listen.
import mc from "minecraft-protocol";
import { createServer } from "node:net";
import { createDeflate } from "node:zlib";
import { gameVersions } from "../../web/examples/shared/version.js";
import { frame, varInt } from "../../web/testing/packets.js";

export const chatVersion = gameVersions[gameVersions.length - 1];

const string = (text) => {
  const bytes = Buffer.from(text);
  return Buffer.concat([varInt(bytes.length), bytes]);
};
// A status answer with this description, as the server list ping reads it.
const statusPacket = (description) =>
  frame(
    varInt(0),
    string(
      JSON.stringify({
        version: { name: chatVersion, protocol: 758 },
        players: { max: 1, online: 0 },
        description,
      }),
    ),
  );

// 927 bytes of JSON that a key used as its own pattern expands 3^24 times.
const translateBomb = JSON.parse(
  Array(24).fill('{"translate":"%1$s%1$s%1$s","with":[').join("") + '"lol"' + Array(24).fill("]}").join(""),
);
const manyComponents = (count) => ({
  text: "",
  extra: Array.from({ length: count }, (_, i) => ({ text: "x", color: i % 2 ? "red" : "blue" })),
});
const sixMiB = "§a" + "M".repeat(6 << 20);
const negativeLength = Buffer.from([0xfb, 0xff, 0xff, 0xff, 0x0f]);
const gibibyteLength = varInt(1 << 30);

// A zlib stream of `size` zero bytes, made without holding them.
function zeros(size) {
  const deflate = createDeflate({ level: 9 });
  const out = [];
  deflate.on("data", (data) => out.push(data));
  const chunk = Buffer.alloc(1 << 20);
  for (let i = 0; i < size / chunk.length; i++) deflate.write(chunk);
  return new Promise((resolve) => deflate.end(() => resolve(Buffer.concat(out))));
}

// Streams zeros to the socket until it closes.
function stream(socket) {
  const chunk = Buffer.alloc(64 << 10);
  const more = () => {
    while (!socket.destroyed && socket.write(chunk));
  };
  socket.on("drain", more);
  socket.on("error", () => {});
  more();
}

// Status cases: what each answers to a ping, and what the server list shows.
export const statusCases = {
  "negative length": { port: 25601, shows: "error", answer: (socket) => socket.write(negativeLength) },
  "a declared 1 GiB packet, streamed": {
    port: 25602,
    shows: "error",
    answer: (socket) => {
      socket.write(gibibyteLength);
      stream(socket);
    },
  },
  "a translate bomb": {
    port: 25603,
    shows: "%1$s%1$s%1$s",
    answer: (socket) => socket.write(statusPacket(translateBomb)),
  },
  '"__proto__" as a translate key': {
    port: 25604,
    shows: "__proto__",
    answer: (socket) =>
      socket.write(
        statusPacket({ translate: "__proto__", extra: [{ translate: "constructor" }, { translate: "toString" }] }),
      ),
  },
  "200,000 alternating-colour components": {
    port: 25605,
    shows: "error",
    answer: (socket) => socket.write(statusPacket(manyComponents(200000))),
  },
  "a 6 MiB MOTD": { port: 25606, shows: "error", answer: (socket) => socket.write(statusPacket(sixMiB)) },
  "an obfuscated MOTD": {
    port: 25607,
    shows: "obfuscated",
    answer: (socket) => socket.write(statusPacket("§k" + "o".repeat(100000))),
  },
  "markup in the MOTD": {
    port: 25608,
    shows: '<img src=x onerror="window.injected=1">',
    answer: (socket) => socket.write(statusPacket('<img src=x onerror="window.injected=1">')),
  },
};

// Chat cases: what each sends once the player says something, and a line the page shows if it keeps up.
export const chatCases = {
  "a translate bomb and translate keys of Object.prototype as chat lines": {
    port: 25611,
    send: (client) => {
      say(client, translateBomb);
      say(client, { translate: "__proto__" });
      say(client, { translate: "toString", with: ["x"] });
      say(client, "after the bombs");
    },
    shows: "after the bombs",
  },
  "200,000 alternating-colour components as a chat line": {
    port: 25616,
    send: (client) => {
      say(client, manyComponents(200000));
      say(client, "after the components");
    },
    shows: "after the components",
  },
  "1 MiB of obfuscated text as a chat line": {
    port: 25617,
    send: (client) => {
      say(client, "§k" + "o".repeat(1 << 20));
      setTimeout(() => {
        say(client, "§k" + "p".repeat(1 << 20));
        say(client, "after the obfuscated line");
      }, 1500);
    },
    shows: "after the obfuscated line",
    taskMs: 500,
  },
  "negative length": { port: 25612, send: (client) => client.socket.write(negativeLength), shows: "Left the server." },
  "a declared 1 GiB packet, streamed": {
    port: 25613,
    send: (client) => {
      client.socket.write(gibibyteLength);
      stream(client.socket);
    },
    shows: "Left the server.",
  },
  "a 510 KiB packet inflating to 512 MiB": {
    port: 25614,
    send: (client) => client.socket.write(frame(varInt(8 << 20), zipBomb)),
    shows: "Left the server.",
  },
  "a kick with a reason": {
    port: 25618,
    send: (client) => client.end("Kicked by the hostile server"),
    shows: "The server ended the game. Kicked by the hostile server",
  },
  "the server closing the connection": {
    port: 25619,
    send: (client) => client.socket.end(),
    shows: "The server closed the connection",
  },
  "300,000 chat lines": {
    port: 25615,
    send: async (client) => {
      for (let i = 0; i < 300000 && !client.ended; i++) {
        say(client, `line ${i} of the flood`);
        if (i % 5000 === 4999) await new Promise((resolve) => setImmediate(resolve));
      }
      say(client, "the flood is over");
    },
    shows: "the flood is over",
  },
};
let zipBomb = null; // made once the servers start

function say(client, message) {
  client.write("chat", {
    message: typeof message === "string" ? message : JSON.stringify(message),
    position: 1,
    sender: "00000000-0000-0000-0000-000000000000",
  });
}

function startStatus({ port, answer }) {
  const server = createServer((socket) => {
    socket.on("error", () => {});
    // The first bytes are the handshake and status request; a ping after the answer gets its pong.
    let answered = false;
    socket.on("data", () => {
      if (answered) socket.write(frame(varInt(1), Buffer.alloc(8)));
      else answer(socket);
      answered = true;
    });
  });
  return new Promise((resolve) => server.listen({ host: "::", port }, () => resolve(server)));
}

function startChat({ port, send }) {
  const server = mc.createServer({ host: "::", port, version: chatVersion, "online-mode": false, hideErrors: true });
  server.on("playerJoin", async (client) => {
    client.on("error", () => {});
    client.write("login", {
      ...loginPacket,
      entityId: client.id,
      isHardcore: false,
      gameMode: 0,
      previousGameMode: -1,
      worldName: "minecraft:overworld",
      hashedSeed: [0, 0],
      maxPlayers: 1,
      viewDistance: 10,
      reducedDebugInfo: false,
      enableRespawnScreen: true,
      isDebug: false,
      isFlat: true,
    });
    say(client, "welcome to the hostile server");
    // The page says when it watches.
    client.once("chat", () => send(client));
  });
  return new Promise((resolve) => server.on("listening", () => resolve(server)));
}

const { default: minecraftData } = await import("minecraft-data");
const loginPacket = minecraftData(chatVersion).loginPacket;

if (import.meta.url === `file://${process.argv[1]}`) {
  zipBomb = await zeros(512 << 20);
  await Promise.all([...Object.values(statusCases).map(startStatus), ...Object.values(chatCases).map(startChat)]);
  console.log("ready");
  process.on("SIGTERM", () => process.exit(0));
}
