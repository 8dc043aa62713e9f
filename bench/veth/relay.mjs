// A WebSocket-to-TCP relay on Node's one event loop and npm `ws`, the way a
// small Node service would write it: each binary message is written to the game
// server at once, each read from the game server sent as one message, with the
// usual back-pressure both ways. The page names the game server in the query:
// /?h=<address>&p=<port>.
//
// With POLL_MS set it becomes the deliberately poor relay the benchmark uses to
// show that its figures move: bytes wait in queues that a per-relay timer
// empties every POLL_MS milliseconds, at most 64 KiB a direction a tick, and the
// timer runs whether or not anything waits.
//
//   node relay.mjs        prints "port <n>" once it listens on 127.0.0.1
import net from "node:net";
import { WebSocketServer } from "ws";

const pollMs = Number(process.env.POLL_MS || 0);
const tickBudget = 64 * 1024;
const highWater = 1024 * 1024;

const server = new WebSocketServer({ host: "127.0.0.1", port: 0, perMessageDeflate: false, maxPayload: 8 << 20 });

server.on("connection", (ws, req) => {
  const query = new URL(req.url, "http://relay").searchParams;
  const game = net.connect({ host: query.get("h"), port: Number(query.get("p")), noDelay: true });
  const end = () => {
    game.destroy();
    ws.terminate();
  };
  game.on("error", end);
  game.on("close", end);
  ws.on("error", end);
  ws.on("close", end);

  if (!pollMs) {
    ws.on("message", (data) => {
      if (!game.write(data)) ws._socket.pause();
    });
    game.on("drain", () => ws._socket.resume());
    game.on("data", (data) => {
      ws.send(data, { binary: true });
      if (ws.bufferedAmount > highWater) game.pause();
    });
    ws._socket.on("drain", () => game.resume());
    return;
  }

  const up = [],
    down = [];
  let upBytes = 0,
    downBytes = 0;
  ws.on("message", (data) => {
    up.push(data);
    upBytes += data.length;
    if (upBytes > highWater) ws._socket.pause();
  });
  game.on("data", (data) => {
    down.push(data);
    downBytes += data.length;
    if (downBytes > highWater) game.pause();
  });
  const take = (queue, budget) => {
    const out = [];
    let n = 0;
    while (queue.length && n < budget) {
      n += queue[0].length;
      out.push(queue.shift());
    }
    return { out, n };
  };
  const timer = setInterval(() => {
    const u = take(up, tickBudget);
    upBytes -= u.n;
    for (const chunk of u.out) game.write(chunk);
    if (upBytes <= highWater) ws._socket.resume();
    const d = take(down, tickBudget);
    downBytes -= d.n;
    for (const chunk of d.out) ws.send(chunk, { binary: true });
    if (downBytes <= highWater) game.resume();
  }, pollMs);
  game.on("close", () => clearInterval(timer));
});

server.on("listening", () => console.log(`port ${server.address().port}`));
