// How long a player waits to join a game from a page: the first join in a freshly loaded page and
// a second one in the same page, from the join call to the first play packet (the game's login
// packet), in headless Chromium and Firefox, on the newest game version the library supports and
// the examples' older one; beside Node's first join with the same library and server, each in a
// fresh process. Also the page's size for one, two and four game versions, and the time from the
// page's load to a ready status() and to its first status ping's answer. The bridge is the real
// executable; the game servers are tests/e2e's, in the internet namespace. Runs in the player
// namespace made by web/testing/run-in-network.js (see ./join).
//
//   node join-bench.mjs [repetitions]
//
// Each figure is the median of the repetitions, with the range.
import puppeteer from "puppeteer-core";
import * as esbuild from "esbuild";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { minecraft } from "../../web/client/esbuild.js";
import { currentNetwork, networkSkipReason } from "../../web/testing/network.js";
import { startBridge } from "../../web/testing/bridge.js";
import { serveFolder } from "../../web/testing/static-server.js";
import { browserUnavailable, launchBrowser, selectedBrowsers } from "../../web/testing/browsers.js";
import { startInInternet } from "../../tests/e2e/page-harness.mjs";
import { servers } from "../../tests/e2e/game-servers.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repetitions = Number(process.argv[2] ?? 5);
const network = currentNetwork();
if (!network) {
  console.log(`join bench: skipped: ${networkSkipReason()}`);
  process.exit(0);
}
const gameHost = network.publicV4[0];
const targets = [servers.newest, servers.one];
// From a page's ready status() to its first join.
const pauseBeforeJoinMs = 1000;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const figure = (values) =>
  `${median(values).toFixed(0)} ms (${Math.min(...values).toFixed(0)}–${Math.max(...values).toFixed(0)})`;
const kib = (bytes) => `${(bytes / 1024).toFixed(0)} KiB`;

function bundle(versions, outdir) {
  return esbuild.build({
    entryPoints: [join(here, "join-page/main.js")],
    absWorkingDir: here,
    outdir,
    bundle: true,
    format: "esm",
    platform: "browser",
    minify: true,
    write: Boolean(outdir),
    logLevel: "warning",
    alias: { "quayline-client": resolve(here, "../../web/client") },
    plugins: [minecraft({ versions })],
  });
}

// Node's first join: a fresh process, the library compiling the protocol as it connects.
function nodeJoin(server) {
  const script = `
    const mc = require("minecraft-protocol");
    const started = performance.now();
    const client = mc.createClient({ host: ${JSON.stringify(gameHost)}, port: ${server.port}, version: ${JSON.stringify(server.version)}, username: "Node", auth: "offline", hideErrors: true });
    client.once("login", () => { console.log(performance.now() - started); client.end(); });
    client.once("error", (error) => { console.error(String(error)); process.exit(1); });`;
  return new Promise((resolvePromise, reject) => {
    const child = spawn(process.execPath, ["-e", script], { cwd: here, stdio: ["ignore", "pipe", "inherit"] });
    let output = "";
    child.stdout.on("data", (chunk) => (output += chunk));
    child.on("exit", (status) =>
      status === 0 ? resolvePromise(Number(output)) : reject(new Error(`node join: ${status}`)),
    );
  });
}

console.log(
  `load average at start: ${loadavg()
    .map((load) => load.toFixed(2))
    .join(" ")}`,
);

console.log("\npage size, minified (gzipped), createClient and ping:");
for (const versions of [["26.1"], ["26.1", "1.18.2"], ["26.1", "1.21.11", "1.20.4", "1.18.2"]]) {
  const result = await bundle(versions);
  const bytes = result.outputFiles[0].contents;
  console.log(
    `  ${versions.join(", ").padEnd(30)} ${kib(bytes.length)} (${kib(gzipSync(bytes, { level: 9 }).length)})`,
  );
}

const pagesDir = mkdtempSync(join(tmpdir(), "quayline-join-bench-"));
await bundle(
  targets.map((server) => server.version),
  pagesDir,
);
writeFileSync(
  join(pagesDir, "index.html"),
  '<!doctype html><meta charset="utf-8"><title>join bench</title><script type="module" src="main.js"></script>',
);

const gameServers = await startInInternet(
  network,
  fileURLToPath(new URL("../../tests/e2e/game-servers.mjs", import.meta.url)),
);
const bridge = await startBridge();
const site = await serveFolder({ root: pagesDir, port: 8080 });
const { token } = await (
  await fetch("http://127.0.0.1:25580/pair", {
    method: "POST",
    headers: { Origin: site.origin, "Content-Type": "application/json" },
    body: JSON.stringify({ code: bridge.code }),
  })
).json();

try {
  const rows = [];
  // Where a join's time goes: from the call to the relay's opening, to the end of login, to the first play packet.
  const steps = [];
  const stepFigures = (joins) => {
    const at = (name) => joins.steps.map((step) => step[name]);
    const spans = [
      ["relay open", at("logging_in")],
      ["login", at("joining").map((ms, i) => ms - at("logging_in")[i])],
      ["to play", joins.map((ms, i) => ms - at("joining")[i])],
    ];
    return spans.map(([name, values]) => `${name} ${figure(values)}`).join(", ");
  };
  // Node first, which also has each game server compile its own side of the protocol.
  for (const server of targets) {
    const times = [];
    for (let i = 0; i < repetitions; i++) times.push(await nodeJoin(server));
    rows.push([`Node ${process.versions.node}`, server.version, figure(times), "", ""]);
  }
  for (const name of process.env.QUAYLINE_BROWSERS ? selectedBrowsers() : ["chromium", "firefox"]) {
    const why = browserUnavailable(name);
    if (why) {
      console.log(`${name}: skipped: ${why}`);
      continue;
    }
    const browser = await launchBrowser(puppeteer, name);
    try {
      const setup = await browser.newPage();
      await setup.goto(`${site.origin}/`);
      await setup.evaluate((value) => localStorage.setItem("quaylineToken", value), token);
      await setup.close();
      const version = (await browser.browser.version()).replace(/^HeadlessChrome\//, "");
      const loads = { ready: [], ping: [] };
      for (const server of targets) {
        const first = [];
        const second = [];
        for (let i = 0; i < repetitions; i++) {
          const page = await browser.newPage();
          await page.goto(`${site.origin}/`);
          const ready = await page.evaluate(() => window.bench.ready);
          if (ready.state !== "ready") throw new Error(`the page's status is ${ready.state}`);
          loads.ready.push(ready.ms);
          // A player reads the page before joining: the kit prepares the protocol in that pause.
          await new Promise((resolvePromise) => setTimeout(resolvePromise, pauseBeforeJoinMs));
          const at = [gameHost, server.port, server.version];
          for (const joins of [first, second]) {
            const { ms, steps } = await page.evaluate((...args) => window.bench.join(...args), ...at);
            joins.push(ms);
            (joins.steps ??= []).push(steps);
          }
          await page.close();
          const pingPage = await browser.newPage();
          await pingPage.goto(`${site.origin}/`);
          loads.ping.push(await pingPage.evaluate((...args) => window.bench.ping(...args), ...at));
          await pingPage.close();
        }
        const ratios = first.map((ms, i) => ms / second[i]);
        for (const [name, joins] of [
          ["first", first],
          ["second", second],
        ])
          steps.push(`${browser.label} ${server.version} ${name} join: ${stepFigures(joins)}`);
        rows.push([
          `${browser.label} ${version}`,
          server.version,
          figure(first),
          figure(second),
          `${median(ratios).toFixed(2)} (${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)})`,
        ]);
      }
      console.log(
        `\n${browser.label} ${version}: page load to a ready status() ${figure(loads.ready)}, to its first status ping's answer ${figure(loads.ping)}`,
      );
    } finally {
      await browser.close();
    }
  }
  console.log(
    `\njoin, from the call to the first play packet, the first ${pauseBeforeJoinMs} ms after the page's ready status(), median of ${repetitions} (range):`,
  );
  const header = ["", "game version", "first join", "second join", "first / second"];
  const widths = header.map((title, column) => Math.max(title.length, ...rows.map((row) => row[column].length)));
  for (const row of [header, ...rows]) console.log(row.map((cell, column) => cell.padEnd(widths[column])).join("  "));
  console.log(`\nwhere the time goes, median (range):\n  ${steps.join("\n  ")}`);
  console.log(
    `\nload average at end: ${loadavg()
      .map((load) => load.toFixed(2))
      .join(" ")}`,
  );
} finally {
  await site.close();
  await bridge.stop();
  gameServers.kill("SIGTERM");
  rmSync(pagesDir, { recursive: true, force: true });
}
