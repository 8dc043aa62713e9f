// The game server of the browser benchmark, run in the internet namespace: on port 25565 of every
// address, it takes the handshake packet, then counts what follows. Once a connection has brought
// `bytes` more, it prints {"bytes", "ms"}: the time from its handshake to its last byte. Prints
// "ready" once it listens.
//
//   node sink.mjs BYTES
import { createServer } from "node:net";

const handshakeBytes = 17;
const expected = Number(process.argv[2]);
createServer((socket) => {
  socket.setNoDelay(true);
  let got = 0;
  let start;
  socket.on("data", (data) => {
    start ??= process.hrtime.bigint();
    got += data.length;
    if (got === handshakeBytes + expected) {
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      console.log(JSON.stringify({ bytes: expected, ms }));
      socket.destroy();
    }
  });
  socket.on("error", () => {});
}).listen(25565, () => console.log("ready"));
