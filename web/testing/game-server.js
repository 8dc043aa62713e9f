// An offline Minecraft Java Edition server for tests, made with npm
// minecraft-protocol: it answers the status ping and lets any name log in
// (offline mode), then sends the first play packet for the versions where that
// packet is simple. It runs as a child process, so it can live in another
// network namespace (the "internet" one of network.js). Only Node built-ins
// here; minecraft-protocol is loaded from a path that the caller resolves, e.g.
//   createRequire(import.meta.url).resolve("minecraft-protocol")
//
// API (ES module):
//   startGameServer({ minecraftProtocol, host, port = 25565, namespace,
//                     version = "1.12.2", motd = "Quayline test server",
//                     compressionThreshold = 256, afterLogin }) -> Promise<gameServer>
//       afterLogin, 1.12.2 and older: what the server does 200 ms after the join
//       packet: { kick: "reason" } (a kick with that reason), "close" (ends
//       the connection without a word), "fall-silent" (one keep-alive, then
//       none: its own are off) or "plugin-channels" (then sends a REGISTER of
//       "x" and "y" and a "quayline:echo" holding the string "hello", and
//       reports what the client sends on plugin channels).
//       Resolves once it listens on host:port (inside `namespace` when given).
//       gameServer.events                       every event so far, in order:
//           { event: "connection", remote }     a TCP connection was accepted
//           { event: "login", username }        a player logged in
//           { event: "end", username }          a connection ended
//           { event: "custom_payload", channel, data }   what a client sent on a
//                                               plugin channel (data in hex), with "plugin-channels"
//       gameServer.waitFor(event, predicate?, timeoutMs = 5000) -> Promise<event>
//       gameServer.stop() -> Promise<void>
//   A server still running when the process exits is killed; it does not keep
//   the process alive.
//   Run directly (node game-server.js JSON-OPTIONS) it prints those events as
//   JSON lines, {"event":"listening"} first.
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { startChild } from "./child.js";

const self = fileURLToPath(import.meta.url);

export async function startGameServer({ namespace, ...options }) {
  if (!options.minecraftProtocol) throw new Error("startGameServer needs the path of minecraft-protocol");
  const child = startChild([process.execPath, self, JSON.stringify(options)], { namespace, stderr: "inherit" });
  const events = child.lines(child.process.stdout, (line) => {
    try {
      return JSON.parse(line);
    } catch {
      return undefined;
    }
  });

  const server = { events: events.seen, process: child.process, stop: child.stop };
  const seenNo = (name, timeoutMs) => () =>
    new Error(`game server saw no ${name} in ${timeoutMs} ms: ${JSON.stringify(server.events)}`);
  server.waitFor = (name, predicate = () => true, timeoutMs = 5000) =>
    events.waitFor((event) => event.event === name && predicate(event), timeoutMs, seenNo(name, timeoutMs));
  await events.waitFor(
    (event) => event.event === "listening",
    15000,
    seenNo("listening", 15000),
    (code) => new Error(`game server exited with status ${code} before listening`),
  );
  // A test that forgets to stop it must not keep its process alive; the exit
  // handler of child.js ends it.
  child.release();
  return server;
}

function serve(options) {
  const minecraft = createRequire(self)(options.minecraftProtocol);
  const print = (event) => process.stdout.write(`${JSON.stringify(event)}\n`);
  const server = minecraft.createServer({
    "online-mode": false,
    host: options.host,
    port: options.port ?? 25565,
    version: options.version ?? "1.12.2",
    motd: options.motd ?? "Quayline test server",
    compressionThreshold: options.compressionThreshold ?? 256,
    keepAlive: options.afterLogin !== "fall-silent",
    hideErrors: true,
  });
  server.on("listening", () => print({ event: "listening" }));
  server.on("connection", (client) => {
    print({ event: "connection", remote: client.socket.remoteAddress });
    client.on("end", () => print({ event: "end", username: client.username ?? null }));
  });
  server.on("login", (client) => {
    print({ event: "login", username: client.username });
    if (server.mcversion.version <= 340) {
      // 1.12.2 and older: the join packet has no registry data.
      client.write("login", {
        entityId: 1,
        gameMode: 0,
        dimension: 0,
        difficulty: 0,
        maxPlayers: 20,
        levelType: "default",
        reducedDebugInfo: false,
      });
      const after = options.afterLogin;
      // Before the library's own listener, which replaces the data of a channel it knows by what it reads.
      if (after === "plugin-channels")
        client.prependListener("custom_payload", ({ channel, data }) =>
          print({ event: "custom_payload", channel, data: data.toString("hex") }),
        );
      setTimeout(() => {
        if (after?.kick) client.end(after.kick);
        else if (after === "close") client.socket.end();
        else if (after === "fall-silent") client.write("keep_alive", { keepAliveId: [0, 7] });
        else if (after === "plugin-channels") {
          client.write("custom_payload", { channel: "REGISTER", data: Buffer.from("x\0y") });
          client.write("custom_payload", { channel: "quayline:echo", data: Buffer.from("\x05hello") });
        }
      }, 200);
    }
  });
  server.on("error", (error) => {
    process.stderr.write(`game server: ${error.message}\n`);
    process.exit(1);
  });
  process.on("SIGTERM", () => process.exit(0));
}

if (process.argv[1] === self) serve(JSON.parse(process.argv[2]));
