// How fast a page in headless Chromium can send small messages to a game server through the
// bridge, against the same page sending them to a bare WebSocket server on loopback, where
// nothing but the browser is at work. The bridge is the real executable, the page pairs through
// the website kit, and the game server sits on a public stand-in address in the internet
// namespace. Runs in the player namespace made by web/testing/run-in-network.js (see ./run).
//
//   node browser-bench.mjs [messages] [size] [repetitions]
//
// Every figure is the median of the repetitions, the bare server's and the bridge's run in turn.
import puppeteer from "puppeteer-core";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:net";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { currentNetwork, networkSkipReason } from "../../web/testing/network.js";
import { startBridge } from "../../web/testing/bridge.js";
import { serveFolder } from "../../web/testing/static-server.js";
import { chromiumUnavailable, launchChromium } from "../../web/testing/chromium.js";

const [messages = 20000, size = 1024, repetitions = 5] = process.argv.slice(2).map(Number);
const network = currentNetwork();
const skipReason = network ? chromiumUnavailable() : networkSkipReason();
if (skipReason) {
  console.log(`browser bench: skipped: ${skipReason}`);
  process.exit(0);
}
const gameAddress = network.publicV4[0];
// The first packet of every connection: a valid handshake, 17 bytes.
const handshake = [0x10, 0x00, 0xfb, 0x05, 0x09, ...Buffer.from("localhost"), 0x63, 0xdd, 0x02];

// A masked client frame's length on the wire.
const frameBytes = (n) => n + 4 + (n < 126 ? 2 : n < 65536 ? 4 : 10);

// A bare WebSocket server: the opening handshake, then counting bytes. `done` resolves with the
// time from the first frame's byte to the last expected one.
function bareServer() {
  let report;
  const server = createServer((socket) => {
    socket.setNoDelay(true);
    let head = "";
    let got = 0;
    let start;
    const expected = frameBytes(handshake.length) + messages * frameBytes(size);
    socket.on("data", (data) => {
      if (start === undefined) {
        head += data.toString("latin1");
        if (!head.includes("\r\n\r\n")) return;
        const key = /sec-websocket-key: *(.*)\r\n/i.exec(head)[1];
        const accept = createHash("sha1")
          .update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
          .digest("base64");
        socket.write(
          `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
        );
        start = null;
        return;
      }
      start ??= process.hrtime.bigint();
      got += data.length;
      if (got === expected) {
        report({ bytes: messages * size, ms: Number(process.hrtime.bigint() - start) / 1e6 });
        socket.destroy();
      }
    });
    socket.on("error", () => {});
  });
  server.listen(9000, "127.0.0.1");
  return {
    server,
    next: () =>
      new Promise((resolve) => {
        report = resolve;
      }),
  };
}

// The game server in the internet namespace; `next` resolves with its next report.
async function gameSink() {
  const child = network.spawnIn(
    network.internet,
    process.execPath,
    [fileURLToPath(new URL("./sink.mjs", import.meta.url)), String(messages * size)],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  process.on("exit", () => child.kill("SIGKILL"));
  const waiting = [];
  const lines = createInterface({ input: child.stdout });
  await new Promise((resolve) => lines.once("line", resolve)); // "ready"
  lines.on("line", (line) => waiting.shift()?.(JSON.parse(line)));
  return { child, next: () => new Promise((resolve) => waiting.push(resolve)) };
}

// User and system CPU seconds of a live process.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100; // clock ticks: 100 a second on Linux
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const bare = bareServer();
const sink = await gameSink();
const bridge = await startBridge();
const site = await serveFolder({
  root: fileURLToPath(new URL("../../web/client", import.meta.url)),
  files: { "/index.html": "<!doctype html><title>bench</title>" },
});
const browser = await launchChromium(puppeteer);
try {
  const page = await browser.newPage();
  await page.goto(`${site.origin}/index.html`);
  const token = await page.evaluate(async (code) => {
    const { Bridge } = await import("/quayline-client.js");
    const bridge = new Bridge();
    await bridge.pair(code);
    return bridge.token;
  }, bridge.code);

  // Opens a WebSocket, sends the handshake and then every message in one go, as a game page's
  // busy moment does; returns once they are all handed to the browser.
  const send = (url) =>
    page.evaluate(
      async (url, handshake, messages, size) => {
        const ws = new WebSocket(url);
        ws.binaryType = "arraybuffer";
        await new Promise((resolve, reject) => {
          ws.onopen = resolve;
          ws.onerror = reject;
        });
        const message = new Uint8Array(size).fill(0x75);
        ws.send(new Uint8Array(handshake));
        for (let i = 0; i < messages; i++) ws.send(message);
        window.lastSocket = ws;
      },
      url,
      handshake,
      messages,
      size,
    );

  const rates = { bare: [], bridge: [] };
  const cpuPerGiB = [];
  const relayUrl = `ws://127.0.0.1:25580/ws?h=${gameAddress}&p=25565&token=${token}`;
  for (let i = 0; i < repetitions; i++) {
    const bareDone = bare.next();
    await send("ws://127.0.0.1:9000/");
    const direct = await bareDone;
    rates.bare.push(direct.bytes / 2 ** 20 / (direct.ms / 1000));

    const cpuBefore = cpuSeconds(bridge.process.pid);
    const relayed = sink.next();
    await send(relayUrl);
    const through = await relayed;
    rates.bridge.push(through.bytes / 2 ** 20 / (through.ms / 1000));
    cpuPerGiB.push((cpuSeconds(bridge.process.pid) - cpuBefore) / (through.bytes / 2 ** 30));
    await page.evaluate(() => window.lastSocket.close());
  }
  const ratios = rates.bridge.map((rate, i) => rate / rates.bare[i]);
  console.log(
    `Chromium ${(await browser.version()).replace(/^HeadlessChrome\//, "")}: ${messages} messages of ${size} bytes, sent in one go; medians of ${repetitions}`,
  );
  console.log(`  to a bare WebSocket server on loopback: ${median(rates.bare).toFixed(1)} MiB/s`);
  console.log(
    `  through the bridge to a game server:    ${median(rates.bridge).toFixed(1)} MiB/s` +
      ` (ratio ${median(ratios).toFixed(2)}, ${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)})`,
  );
  console.log(`  the bridge's CPU per GiB:               ${median(cpuPerGiB).toFixed(1)} s`);
} finally {
  await browser.close();
  await bridge.stop();
  await site.close();
  bare.server.close();
  sink.child.kill();
}
