// Online-mode play end to end, in Chromium and Firefox: the chat example signs in with Microsoft
// against the stand-in services (web/testing/account-services.js), gets this site's permission
// with the code the bridge prints, and joins online-mode game servers of the newest and the older
// game version through the bridge's account relay, where it chats. The game servers check every
// login with the stand-in session service, reached as the real one is, by name through the test's
// DNS server and under the test's certificate authority. Every WebSocket frame the page sends and
// receives is kept (the page's WebSocket class wrapped before its scripts run) and searched for the
// tokens the stand-ins issued; the server's side of each login, as the page's game library reads
// it, must hold no Encryption Request. A page that is signed out, not allowed, or whose join the
// session service refuses shows that failure's own message; signed out or not allowed, the bridge
// also refuses a relay the page asks for with the account on its own, before dialing the server.
//
//   node tests/e2e/online.mjs PAGES_DIR     (in the player namespace, see tests/e2e/run; the
//                                           network's DNS must name the stand-in services)
//
// QUAYLINE_BROWSERS=chromium (or firefox) runs that browser only.
import puppeteer from "puppeteer-core";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { inflateSync } from "node:zlib";
import { currentNetwork, networkSkipReason } from "../../web/testing/network.js";
import { startAccountServices } from "../../web/testing/account-services.js";
import { startBridge } from "../../web/testing/bridge.js";
import { serveFolder } from "../../web/testing/static-server.js";
import { browserUnavailable, launchBrowser, selectedBrowsers } from "../../web/testing/browsers.js";
import { errorCodes } from "../../web/client/lib/codes.js";
import { createChecks, expect, startInInternet } from "./page-harness.mjs";
import { onlineServers } from "./game-servers.mjs";

const network = currentNetwork();
// WebKit's driver runs no script before a page's own, so its frames could not be kept.
const browserNames = selectedBrowsers().filter((name) => name !== "webkit");
const skipReason = network ? browserNames.map(browserUnavailable).find(Boolean) : networkSkipReason();
if (skipReason) {
  console.log(`e2e online: skipped: ${skipReason}`);
  process.exit(0);
}
const pagesDir = resolve(process.argv[2]);
let inBrowser = "";
const { check, results } = createChecks({ label: () => inBrowser });
const started = Date.now();

const services = await startAccountServices(network);
process.env.SSL_CERT_FILE = services.caFile; // the bridge's OpenSSL trusts the test's authority
const gameServers = await startInInternet(
  network,
  fileURLToPath(new URL("./game-servers.mjs", import.meta.url)),
  ["online"],
  { env: { ...process.env, NODE_EXTRA_CA_CERTS: services.caFile } },
);
const pages = await serveFolder({ root: pagesDir, port: 8080 });
const profileName = "Stand_In";

// Runs in the page before its scripts: every WebSocket's frames, both ways, as latin1 text.
function keepWebSocketFrames() {
  const frames = [];
  globalThis.quaylineFrames = frames;
  const text = (data) =>
    typeof data === "string"
      ? data
      : Array.from(new Uint8Array(ArrayBuffer.isView(data) ? data.buffer : data), (byte) =>
          String.fromCharCode(byte),
        ).join("");
  let sockets = 0;
  const Native = globalThis.WebSocket;
  globalThis.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.quaylineSocket = sockets++;
      this.addEventListener("message", ({ data }) => {
        const frame = { socket: this.quaylineSocket, url: this.url, way: "received", data: "" };
        frames.push(frame);
        if (data instanceof Blob) data.arrayBuffer().then((bytes) => (frame.data = text(bytes)));
        else frame.data = text(data);
      });
    }
    send(data) {
      const frame = { socket: this.quaylineSocket, url: this.url, way: "sent", data: "" };
      frames.push(frame);
      if (data instanceof Blob) data.arrayBuffer().then((bytes) => (frame.data = text(bytes)));
      else frame.data = text(data);
      super.send(data);
    }
  };
}

// The ids of the login packets in a server's stream as the page received it, up to Login Success.
function loginPacketIds(stream) {
  const varInt = (bytes, at) => {
    let value = 0;
    for (let i = 0; i < 5 && at + i < bytes.length; i++) {
      value |= (bytes[at + i] & 0x7f) << (7 * i);
      if (!(bytes[at + i] & 0x80)) return [value >>> 0, i + 1];
    }
    return [undefined, 0];
  };
  const ids = [];
  let compressed = false;
  for (let at = 0; at < stream.length;) {
    const [length, lengthBytes] = varInt(stream, at);
    if (length === undefined || at + lengthBytes + length > stream.length) break;
    let body = stream.subarray(at + lengthBytes, at + lengthBytes + length);
    at += lengthBytes + length;
    if (compressed) {
      const [dataLength, bytes] = varInt(body, 0);
      body = dataLength ? inflateSync(body.subarray(bytes)) : body.subarray(bytes);
    }
    const [id, idBytes] = varInt(body, 0);
    ids.push(id);
    if (id === 0x02) break; // Login Success
    if (id === 0x03) compressed = (varInt(body, idBytes)[0] | 0) >= 0; // Set Compression
  }
  return ids;
}

let bridge;
let browser;

async function chatPage(server) {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument(keepWebSocketFrames);
  await page.goto(`${pages.origin}/chat/?server=play.quayline.test:${server.port}&version=${server.version}&account=1`);
  await page.waitForFunction(() => !document.querySelector("#connect").disabled, { timeout: 10000, polling: 100 });
  return page;
}
const accountText = (page) => page.$eval("#account-state", (element) => element.textContent);
const waitForAccount = (page, text, timeout = 20000) =>
  page.waitForFunction(
    (wanted) => document.querySelector("#account-state").textContent.includes(wanted),
    {
      timeout,
      polling: 100,
    },
    text,
  );
const logText = (page) => page.$eval("#log", (log) => log.innerText);
// Waits until the page's log shows `text` after its first `from` characters; else fails with
// what the log shows.
async function waitForLine(page, text, { timeout = 20000, from = 0 } = {}) {
  try {
    await page.waitForFunction(
      (wanted, start) => document.querySelector("#log").innerText.slice(start).includes(wanted),
      { timeout, polling: 100 },
      text,
      from,
    );
  } catch {
    throw new Error(`no "${text}" in ${timeout} ms; the log shows: ${JSON.stringify(await logText(page))}`);
  }
}

// Join pressed, and the game must end with the hint of `code`.
async function joinRefused(page, code) {
  const from = (await logText(page)).length;
  await page.click("#connect");
  await waitForLine(page, "Left the server.", { from });
  const text = (await logText(page)).slice(from);
  expect(text.includes(errorCodes[code].hint), text);
  return `shows "${errorCodes[code].hint}"`;
}

// What the bridge itself answers a page that skips the kit's look at the account: a relay with
// the account asked for straight from the page, refused before the bridge dials the server.
async function relayRefusal(page, server) {
  const mark = bridge.log.length;
  const closed = await page.evaluate(
    (port) =>
      new Promise((resolve) => {
        const token = localStorage.getItem("quaylineToken");
        const url = `ws://127.0.0.1:25580/ws?h=play.quayline.test&p=${port}&refusal=close&account=1&token=${token}`;
        const socket = new WebSocket(url, ["quayline.relay", "quayline.refusal"]);
        socket.onclose = (event) => resolve(`${event.code} ${event.reason}`);
      }),
    server.port,
  );
  const dialed = bridge.log.slice(mark).filter((line) => line.includes("[connect]"));
  expect(dialed.length === 0, `the bridge dialed: ${dialed.join("; ")}`);
  return closed;
}

// No token the stand-ins issued in any frame of the page's, nor in the relays' addresses.
async function framesHoldNoToken(page) {
  const frames = await page.evaluate(() => globalThis.quaylineFrames);
  const secrets = await services.secrets();
  expect(
    secrets.some((secret) => secret.startsWith("MCACCESS.")),
    "the stand-ins issued no game token",
  );
  for (const frame of frames)
    for (const secret of secrets)
      expect(!frame.data.includes(secret) && !frame.url.includes(secret), `a ${frame.way} frame holds a token`);
  return frames;
}

async function playOnline(server) {
  await check(`online-mode server on ${server.version}: signs in, joins and chats`, async () => {
    const page = await chatPage(server);
    try {
      await waitForAccount(page, `signed in as ${profileName}`);
      const [joinsBefore, checksBefore] = [(await services.joins()).length, (await services.checks()).length];
      await page.click("#connect");
      await waitForLine(page, `${profileName} joined the game`);
      const message = `online hello on ${server.version} from ${browser.label}`;
      await page.type("#say input", message);
      await page.click("#say button");
      await waitForLine(page, `<${profileName}> ${message}`, { timeout: 10000 });

      const joins = (await services.joins()).slice(joinsBefore);
      const checks = (await services.checks()).slice(checksBefore);
      expect(joins.length === 1, `${joins.length} joins at the session service for one login`);
      expect(checks.length === 1, `${checks.length} hasJoined checks by the game server for one login`);
      expect(
        checks[0].joined && checks[0].username === profileName && checks[0].serverId === joins[0].serverId,
        `the game server's hash ${checks[0].serverId} (${checks[0].joined}), the join's ${joins[0].serverId}`,
      );

      const frames = await framesHoldNoToken(page);
      const relays = [...new Set(frames.filter((frame) => frame.url.includes("/ws?")).map((frame) => frame.socket))];
      expect(relays.length === 1, `${relays.length} game relays`);
      const relay = frames.filter((frame) => frame.socket === relays[0]);
      expect(/[?&]account=1(&|$)/.test(relay[0].url), `the relay was not asked for the account: ${relay[0].url}`);
      const sent = relay.filter((frame) => frame.way === "sent").map((frame) => frame.data);
      const received = relay.filter((frame) => frame.way === "received").map((frame) => frame.data);
      // The frames kept are the game's own: the line typed went out, the server's words came in.
      expect(sent.join("").includes(message), "the chat line is in no frame sent");
      expect(received.join("").includes(profileName), "the profile name is in no frame received");
      const ids = loginPacketIds(Buffer.from(received.join(""), "latin1"));
      expect(ids.includes(0x02) && !ids.includes(0x01), `the page's login packets: ${JSON.stringify(ids)}`);
      return `1 join, hash ${joins[0].serverId} as the server computed it; ${frames.length} frames, no token; login packets ${JSON.stringify(ids)}`;
    } finally {
      await page.close();
    }
  });
}

const sessionRefusals = [
  ["multiplayer disabled", { join: "multiplayer_disabled" }, "session_multiplayer_disabled"],
  ["banned", { join: "banned" }, "session_banned"],
  ["rate limited", { rateLimit: ["sessionserver.mojang.com"] }, "session_rate_limited"],
];

async function inBrowserOf(name) {
  await services.scenario();
  // Each browser meets a bridge that has no account and has paired nothing yet.
  bridge = await startBridge();
  browser = await launchBrowser(puppeteer, name, { protocolTimeout: 30000 });
  inBrowser = browser.label;
  const response = await fetch("http://127.0.0.1:25580/pair", {
    method: "POST",
    headers: { Origin: pages.origin, "Content-Type": "application/json" },
    body: JSON.stringify({ code: bridge.code }),
  });
  const { token } = await response.json();
  const setup = await browser.newPage();
  await setup.goto(`${pages.origin}/`);
  await setup.evaluate((value) => localStorage.setItem("quaylineToken", value), token);
  await setup.close();

  const page = await chatPage(onlineServers.newest);
  await check("signed out: Join shows that the account is not signed in", async () => {
    await waitForAccount(page, "not signed in");
    const shown = await joinRefused(page, "account_signed_out");
    const closed = await relayRefusal(page, onlineServers.newest);
    expect(closed === "4409 account_signed_out", `a relay asked for the account closed with ${closed}`);
    return `${shown}; a relay asked for the account: close ${closed}`;
  });
  await check("Sign in with Microsoft: the page shows Microsoft's code until the player enters it", async () => {
    await page.click("#sign-in");
    await page.waitForSelector("#account-state strong", { timeout: 10000 });
    const userCode = await page.$eval("#account-state strong", (element) => element.textContent);
    await services.approve(userCode);
    await waitForAccount(page, "signed in, not yet for this site");
    return `code ${userCode}, then "${await accountText(page)}"`;
  });
  await check("signed in, this site not allowed: Join shows that the site needs permission", async () => {
    const shown = await joinRefused(page, "account_not_allowed");
    const closed = await relayRefusal(page, onlineServers.newest);
    expect(closed === "4403 account_not_allowed", `a relay asked for the account closed with ${closed}`);
    return `${shown}; a relay asked for the account: close ${closed}`;
  });
  await check("the code the bridge prints lets this site use the account", async () => {
    const mark = bridge.banner.length;
    await page.click("#ask-permission");
    const end = Date.now() + 10000;
    let code;
    while (!code && Date.now() < end) {
      code = bridge.banner
        .slice(mark)
        .join("\n")
        .match(/enter this code on that website: (\d{6})/)?.[1];
      if (!code) await new Promise((done) => setTimeout(done, 100));
    }
    expect(code, `the bridge printed no permission code:\n${bridge.banner.slice(mark).join("\n")}`);
    await page.waitForSelector("#allow:not([hidden])", { timeout: 5000 });
    await page.type("#allow input", code);
    await page.click("#allow button");
    await waitForAccount(page, `signed in as ${profileName}`);
    return `"${await accountText(page)}"`;
  });
  await page.close();

  for (const server of [onlineServers.newest, onlineServers.older]) await playOnline(server);

  for (const [what, scenario, code] of sessionRefusals) {
    await check(`the session service refuses the join (${what}): the page says why`, async () => {
      await services.scenario(scenario);
      const refused = await chatPage(onlineServers.older);
      try {
        await waitForAccount(refused, `signed in as ${profileName}`);
        const shown = await joinRefused(refused, code);
        await framesHoldNoToken(refused);
        return shown;
      } finally {
        await services.scenario();
        await refused.close();
      }
    });
  }
  await check("the bridge printed and logged no token", async () => {
    const printed = [...bridge.banner, ...bridge.log].join("\n");
    for (const secret of await services.secrets()) expect(!printed.includes(secret), "a token in the bridge's output");
  });
}

try {
  for (const name of browserNames) {
    try {
      await inBrowserOf(name);
    } finally {
      await browser?.close();
      await bridge?.stop();
    }
  }
} finally {
  await pages.close();
  gameServers.kill("SIGTERM");
  services.stop();
}
if (results.failed) console.log(`--- bridge log\n${bridge.log.join("\n")}`);
console.log(
  `e2e online: ${browserNames.join(", ")}; ${((Date.now() - started) / 1000).toFixed(1)} s, ${results.passed} passed, ${results.failed} failed`,
);
process.exitCode = results.failed ? 1 : 0;
