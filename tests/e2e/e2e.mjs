// End-to-end test of the whole chain a player uses: the example pages in headless Chromium,
// Firefox and WebKitGTK (one after the other, each with a bridge of its own), the quayline executable, dnsmasq
// with the game's SRV records and offline game servers on public stand-in addresses. Runs in the
// player namespace made by web/testing/run-in-network.js (see tests/e2e/run); the game servers run
// in its internet namespace.
//
//   node tests/e2e/e2e.mjs PAGES_DIR SCREENSHOT_DIR
//
// QUAYLINE_BROWSERS=chromium (or firefox, webkit; comma-separated) runs those browsers only.
//
// Prints one line per check and closes with "N passed, N failed"; exits 1 when a check failed.
import puppeteer from "puppeteer-core";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { createInterface } from "node:readline";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { currentNetwork, networkSkipReason } from "../../web/testing/network.js";
import { startBridge } from "../../web/testing/bridge.js";
import { selfSignedTls, serveFolder } from "../../web/testing/static-server.js";
import { browserUnavailable, launchBrowser, selectedBrowsers } from "../../web/testing/browsers.js";
import { BridgeError } from "../../web/client/quayline-client.js";
import { servers } from "./game-servers.mjs";
import { createChecks, expect, waitForLog } from "./page-harness.mjs";

const [pagesDir, screenshotDir] = process.argv.slice(2).map((path) => resolve(path));
const network = currentNetwork();
const browserNames = selectedBrowsers();
const skipReason = network ? browserNames.map(browserUnavailable).find(Boolean) : networkSkipReason();
if (skipReason) {
  console.log(`e2e: skipped: ${skipReason}`);
  process.exit(0);
}
mkdirSync(screenshotDir, { recursive: true });

let inBrowser = ""; // the label of the browser the checks run in
const { check, results } = createChecks({ label: () => inBrowser });

// Game servers in the internet namespace, printing "ready" once all listen.
function startGameServers() {
  const child = network.spawnIn(
    network.internet,
    process.execPath,
    [fileURLToPath(new URL("./game-servers.mjs", import.meta.url))],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  process.on("exit", () => child.kill("SIGKILL"));
  return new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error("game servers did not start within 15 s")), 15000);
    createInterface({ input: child.stdout }).on("line", (line) => {
      if (line === "ready") {
        clearTimeout(timer);
        done(child);
      }
    });
    child.on("exit", (code) => fail(new Error(`game servers exited with status ${code}`)));
  });
}

let browser; // the browser the checks run in (web/testing/browsers.js)
const shot = (page, name) => browser.screenshot(page, join(screenshotDir, `${browser.name}-${name}.png`));
const bridgeState = (page) => page.$eval(".bridge-state", (element) => element.dataset.state);
async function waitForBridgeState(page, state, timeout = 8000) {
  try {
    await page.waitForFunction(
      (wanted) => document.querySelector(".bridge-state")?.dataset.state === wanted,
      { timeout, polling: 200 },
      state,
    );
  } catch {
    const shown = await page.$eval(".bridge-state", (element) => `${element.dataset.state}: ${element.textContent}`);
    throw new Error(`the page shows "${shown}" after ${timeout} ms, not ${state}`);
  }
}

const addresses = {
  name: "play.quayline.test",
  srv: "srv.quayline.test",
  ipv6: "[2a00::4]",
  private: "10.1.2.3",
  unknown: "nosuch.quayline.test",
};

// Fills the server list with `lines`, refreshes it and resolves to the milliseconds until every
// entry has its result, as the page's own clock measures them.
async function refreshList(list, lines) {
  await list.bringToFront(); // a background tab's timers are slowed
  return list.evaluate(
    (text) =>
      new Promise((resolve) => {
        document.querySelector("#addresses").value = text;
        const started = performance.now();
        document.querySelector("#refresh").click();
        const entries = document.querySelector(".server")?.parentElement;
        const done = () =>
          [...document.querySelectorAll(".server")].every((entry) => entry.dataset.state !== "pinging");
        if (done()) return resolve(performance.now() - started);
        const watcher = new MutationObserver(() => {
          if (done()) {
            watcher.disconnect();
            resolve(performance.now() - started);
          }
        });
        watcher.observe(entries, { subtree: true, attributes: true, attributeFilter: ["data-state"] });
      }),
    lines.join("\n"),
  );
}
const entryResults = (list) =>
  list.$$eval(".server", (elements) =>
    elements.map((element) => ({
      name: element.querySelector(".name").textContent,
      state: element.dataset.state,
      error: element.dataset.error,
    })),
  );

// Refused servers must not slow the relays after them: each refusal reaches the page as a Close
// after a completed upgrade, which no browser counts as a failed connection.
const refusedServers = [
  ["10.1.2.3", "private_address_not_allowed"],
  ["nosuch.quayline.test", "server_address_unavailable"],
  [`${addresses.name}:1`, "connection_failed"],
  ["192.168.77.1", "private_address_not_allowed"],
  ["nothere.quayline.test", "server_address_unavailable"],
  ["[2a00::5]:2", "connection_failed"],
];
const healthyServers = [
  addresses.name,
  addresses.srv,
  addresses.ipv6,
  `game.quayline.test:${servers.two.port}`,
  `1.2.3.5:${servers.two.port}`,
  "1.2.3.4",
];

async function refusalsAmongHealthyServers(list) {
  await check("a list of 6 refused and 6 healthy servers, mixed, shows all 12 results", async () => {
    const lines = refusedServers.flatMap(([address], i) => [address, healthyServers[i]]);
    const ms = await refreshList(list, lines);
    const results = await entryResults(list);
    for (const [address, code] of refusedServers) {
      const seen = results.find((entry) => entry.name === address);
      expect(seen?.state === "failed" && seen.error === code, `${address}: ${seen?.state} ${seen?.error}, not ${code}`);
    }
    for (const address of healthyServers) {
      const seen = results.find((entry) => entry.name === address);
      expect(seen?.state === "ok", `${address}: ${seen?.state} ${seen?.error ?? ""}`);
    }
    measured("12 servers, 6 refused", [ms]);
    return `${Math.round(ms)} ms`;
  });
  await check("ten refusals in a row, then a healthy server", async () => {
    const times = [];
    for (let i = 0; i < 10; i++) {
      const [address, code] = refusedServers[i % refusedServers.length];
      times.push(await refreshList(list, [address]));
      const [seen] = await entryResults(list);
      expect(
        seen.state === "failed" && seen.error === code,
        `refusal ${i + 1} (${address}): ${seen.state} ${seen.error}`,
      );
    }
    times.push(await refreshList(list, [addresses.name]));
    const [seen] = await entryResults(list);
    expect(seen.state === "ok", `the healthy server after them: ${seen.state} ${seen.error}`);
    measured("10 refusals, then healthy", times);
    // A browser that counts refusals as failed connections delays the next ones more each time
    // (Firefox: to 9 s by the tenth); a refusal given as a Close costs tens of milliseconds. The
    // first may still wait out what the browser counted while the bridge was stopped above.
    const slowest = Math.max(...times.slice(1));
    expect(slowest < 3000, `a relay after refusals took ${Math.round(slowest)} ms`);
    return times.map(Math.round).join(", ") + " ms";
  });
}

// Figures per browser, printed side by side at the end.
const figures = new Map();
function measured(what, times) {
  if (!figures.has(what)) figures.set(what, []);
  figures.get(what).push(`${inBrowser} ${times.map(Math.round).join(", ")} ms`);
}

async function examplePages() {
  const list = await browser.newPage();
  // WebDriver cannot count WebKit's sockets (it runs no script before a page's own).
  const sockets = browser.watchWebSockets ? await browser.watchWebSockets(list) : null;
  await list.setViewport({ width: 860, height: 640 });
  await list.goto(`${pages.origin}/server-list/?servers=${Object.values(addresses).join(",")}`);

  await check("an unpaired page asks for the pairing code", async () => {
    await waitForBridgeState(list, "unpaired");
    expect(await list.$eval(".pair-form", (form) => !form.hidden), "the pairing form is hidden");
    await shot(list, "1-unpaired");
  });

  await check("a wrong code is refused with the bridge's hint", async () => {
    const wrong = bridge.code === "000000" ? "111111" : "000000";
    await list.type(".pair-form input", wrong);
    await list.click(".pair-form button");
    await list.waitForFunction(() => document.querySelector(".pair-error").textContent !== "", {
      timeout: 5000,
      polling: 200,
    });
    expect((await bridgeState(list)) === "unpaired", "the page no longer asks for a code");
    return `"${await list.$eval(".pair-error", (element) => element.textContent)}"`;
  });

  await check("the code read from the bridge's console pairs the page", async () => {
    await list.$eval(".pair-form input", (input) => {
      input.value = "";
    });
    await list.type(".pair-form input", bridge.code);
    await list.click(".pair-form button");
    await waitForBridgeState(list, "ready");
    await bridge.waitForLog(/\[pair\] paired website http:\/\/localhost:8080/);
    await shot(list, "2-paired");
    return `code ${bridge.code}`;
  });

  await list.click("#refresh");
  await list.waitForFunction(
    () => [...document.querySelectorAll(".server")].every((entry) => entry.dataset.state !== "pinging"),
    { timeout: 20000, polling: 200 },
  );
  const entries = await list.$$eval(".server", (elements) =>
    elements.map((element) => {
      const motdSpans = [...element.querySelectorAll(".motd span")].map((span) => ({
        text: span.textContent,
        colour: getComputedStyle(span).color,
        bold: getComputedStyle(span).fontWeight === "700",
      }));
      return {
        name: element.querySelector(".name").textContent,
        state: element.dataset.state,
        error: element.dataset.error,
        motd: element.querySelector(".motd").innerText,
        motdSpans,
        players: element.querySelector(".players").textContent,
        sample: element.querySelector(".sample").textContent,
        version: element.querySelector(".version").textContent,
        latency: element.querySelector(".latency").textContent,
        favicon: element.dataset.favicon === "yes" && element.querySelector(".icon").naturalWidth === 64,
      };
    }),
  );
  await shot(list, "3-server-list");
  const entry = (address) => entries.find((candidate) => candidate.name === address);

  const pinged = (address, server) => async () => {
    const seen = entry(address);
    expect(seen?.state === "ok", `state ${seen?.state}: ${seen?.motd}`);
    expect(seen.motd === server.motdText, `MOTD "${seen.motd}"`);
    expect(
      seen.players === "2/20" && seen.sample === "Online: Alex, Steve",
      `players "${seen.players}" "${seen.sample}"`,
    );
    expect(seen.version === server.version, `version "${seen.version}"`);
    expect(/^\d+ ms$/.test(seen.latency), `latency "${seen.latency}"`);
    expect(seen.favicon, "no 64x64 favicon");
    return `"${seen.motd.replace("\n", " / ")}", ${seen.players} (${seen.sample}), favicon, ${seen.latency}`;
  };
  await check(`server list: ${addresses.name} (A and AAAA records)`, pinged(addresses.name, servers.one));
  await check("server list: the MOTD keeps its colours and formatting", async () => {
    const spans = entry(addresses.name).motdSpans;
    const gold = spans.find((span) => span.text === "Quayline ");
    const green = spans.find((span) => span.text.startsWith("Green"));
    expect(gold?.colour === "rgb(255, 170, 0)" && gold.bold, `"Quayline" ${JSON.stringify(gold)}`);
    expect(green?.colour === "rgb(85, 255, 85)", `"Green" ${JSON.stringify(green)}`);
    return 'gold bold "Quayline", § codes green and red';
  });
  await check(`server list: ${addresses.srv} (SRV record to port ${servers.two.port})`, async () => {
    const detail = await pinged(addresses.srv, servers.two)();
    await bridge.waitForLog(
      new RegExp(`\\[connect\\] srv\\.quayline\\.test:25565 -> 1\\.2\\.3\\.5:${servers.two.port} `),
    );
    return detail;
  });
  await check(`server list: ${addresses.ipv6} (IPv6 literal)`, async () => {
    const detail = await pinged(addresses.ipv6, servers.one)();
    await bridge.waitForLog(/\[connect\] 2a00::4:25565 -> \[2a00::4\]:25565 /);
    return detail;
  });
  const refused = (address, code) => async () => {
    const seen = entry(address);
    expect(seen?.state === "failed" && seen.error === code, `state ${seen?.state}, error ${seen?.error}`);
    expect(/^Can't connect to server: .+/.test(seen.motd), `text "${seen.motd}"`);
    return `"${seen.motd}"`;
  };
  await check(
    `server list: ${addresses.private} (private address) is refused with its hint`,
    refused(addresses.private, "private_address_not_allowed"),
  );
  await check(
    `server list: ${addresses.unknown} (no such name) is refused with its hint`,
    refused(addresses.unknown, "server_address_unavailable"),
  );

  const chat = await browser.newPage();
  await chat.setViewport({ width: 860, height: 640 });
  await chat.goto(`${pages.origin}/chat/?server=${addresses.name}&name=Tester&version=${servers.one.version}`);
  const logText = () => chat.$eval("#log", (log) => log.innerText);
  await check("chat: the paired page logs in to the offline server", async () => {
    await waitForBridgeState(chat, "ready");
    await chat.click("#connect");
    await waitForLog(chat, "Tester joined the game", { timeout: 10000, polling: 200 });
    // The join's steps, in order, before the world.
    const text = await logText();
    const steps = ["Connecting…", "Logging in…", "Joining the world…", "Tester joined the game"].map((step) =>
      text.indexOf(step),
    );
    expect(
      steps.every((at, i) => at >= 0 && (i === 0 || at > steps[i - 1])),
      text,
    );
    return 'saw "Connecting…", "Logging in…", "Joining the world…", then "Tester joined the game"';
  });
  await check("chat: a message sent reaches the server and its echo comes back", async () => {
    await chat.type("#say input", `hello from ${browser.label}`);
    await chat.click("#say button");
    await waitForLog(chat, `<Tester> hello from ${browser.label}`, { timeout: 10000, polling: 200 });
    await shot(chat, "4-chat");
    return `saw "<Tester> hello from ${browser.label}"`;
  });

  await bridge.stop();
  await list.bringToFront();
  await check("stopping the bridge: the page says it is not running and offers to start it", async () => {
    await waitForBridgeState(list, "not-running");
    await shot(list, "5-not-running");
    const offered = await list.$eval(".start", (button) => !button.hidden && button.textContent);
    expect(offered === "Start Quayline", `the start button shows ${JSON.stringify(offered)}`);
    return `"${await list.$eval(".bridge-state", (element) => element.textContent)}", and a "${offered}" button`;
  });
  await check("stopping the bridge ends the chat page's game connection, saying why", async () => {
    await waitForLog(chat, "Left the server.", { timeout: 10000, polling: 200 });
    const text = await logText();
    expect(!text.includes("undefined"), 'log shows "undefined"');
    expect(text.includes("Quayline stopped during the game"), text);
    return 'shows "Quayline stopped during the game…"';
  });

  bridge = await startBridge({ statePath: bridge.statePath });
  await check("starting the bridge again: the page is paired again without a new code", async () => {
    await waitForBridgeState(list, "ready");
    await list.click("#refresh");
    await list.waitForFunction(
      (name) =>
        [...document.querySelectorAll(".server")].find((element) => element.querySelector(".name").textContent === name)
          ?.dataset.state === "ok",
      { timeout: 15000, polling: 200 },
      addresses.name,
    );
    await shot(list, "6-recovered");
    expect((await bridgeState(list)) === "ready", "not ready after the refresh");
    return `${addresses.name} pinged again`;
  });

  await check("a list longer than the bridge's 32 relays is pinged whole, a few servers at a time", async () => {
    // Browsers open one WebSocket to a host at a time, so only servers that are slow to answer
    // keep enough relays open together to reach the bridge's limit without the page's bound.
    const count = 40;
    const slow = `${addresses.name}:${servers.slow.port}`;
    await sockets?.reset();
    await list.$eval(
      "#addresses",
      (textarea, lines) => {
        textarea.value = lines;
      },
      Array(count).fill(slow).join("\n"),
    );
    await list.click("#refresh");
    await list.waitForFunction(
      () => [...document.querySelectorAll(".server")].every((entry) => entry.dataset.state !== "pinging"),
      { timeout: 30000, polling: 200 },
    );
    const states = await list.$$eval(".server", (elements) => elements.map((element) => element.dataset.state));
    expect(states.length === count && states.every((state) => state === "ok"), `states ${JSON.stringify(states)}`);
    if (!sockets) return `${count} entries answered (relays open at once not counted here)`;
    const most = await sockets.most();
    await sockets.stop();
    expect(most > 1 && most <= 6, `${most} relays open at once`);
    return `${count} entries answered, at most ${most} relays open at once`;
  });
  await refusalsAmongHealthyServers(list);
}

// The server list on a public https site, which must ask the player before it reaches this
// computer: answered no, answered yes, and not answered yet.
async function publicSite(publicPages) {
  const url = `${publicPages.origin}/server-list/?servers=${addresses.name}`;
  const page = await browser.newPage();
  await page.setViewport({ width: 860, height: 640 });
  const stateText = () => page.$eval(".bridge-state", (element) => element.textContent);
  // A public page asks nothing of the bridge until the player presses its button.
  const openPublicPage = async () => {
    await page.goto(url);
    await page.waitForSelector(".connect");
    const before = await stateText();
    expect(before.startsWith("This page plays through Quayline"), `before the click the page shows "${before}"`);
    await page.click(".connect");
  };
  // Waits until the page shows the kit's hint for `code`, and returns what it shows.
  const showsHint = async (code, timeout) => {
    await page
      .waitForFunction(
        (hint) => document.querySelector(".bridge-state")?.textContent === hint,
        { timeout, polling: 200 },
        new BridgeError(code).hint,
      )
      .catch(async () => {
        throw new Error(`the page shows "${await stateText()}", not the hint of ${code}`);
      });
    return `"${await stateText()}"`;
  };

  await browser.setLocalNetworkPermission(publicPages.origin, "denied");
  await openPublicPage();
  await check("public https site, local-network permission denied: the page says how to allow it", async () => {
    const shown = await showsHint("network_permission_denied", 8000);
    expect(bridge.log.length === 0, `the bridge saw: ${bridge.log.join("; ")}`);
    await shot(page, "public-denied");
    return shown;
  });

  // The browser holds the request while its question waits for the player; the page must not
  // take that for a stopped bridge. Headless Chromium answers the question itself.
  if (browser.name === "firefox") {
    await browser.setLocalNetworkPermission(publicPages.origin, "prompt");
    await openPublicPage();
    await check(
      "public https site, local-network question unanswered: the page says the browser waits for the player",
      async () => {
        const shown = await showsHint("permission_pending", 15000);
        await shot(page, "public-unanswered");
        return shown;
      },
    );
  }

  await browser.setLocalNetworkPermission(publicPages.origin, "granted");
  await openPublicPage();
  await check("public https site, local-network permission granted: pairs and pings", async () => {
    await waitForBridgeState(page, "unpaired");
    await page.type(".pair-form input", bridge.code);
    await page.click(".pair-form button");
    await waitForBridgeState(page, "ready");
    await bridge.waitForLog(/\[pair\] paired website https:\/\/1\.2\.3\.200:8443$/);
    await page.click("#refresh");
    await page.waitForFunction(
      () => [...document.querySelectorAll(".server")].every((entry) => entry.dataset.state === "ok"),
      { timeout: 10000, polling: 200 },
    );
    await shot(page, "public-granted");
    return `${addresses.name} pinged`;
  });
  await page.close();
}

// WebKit on a public https site: it blocks the page's requests to 127.0.0.1 as mixed content and
// asks the player nothing, but still loads images from there. The page must say so while the
// bridge runs, say "start Quayline" once it stopped, and never hang.
async function publicSiteInWebKit(publicPages) {
  const page = await browser.newPage();
  const url = `${publicPages.origin}/server-list/?servers=${addresses.name}`;
  const stateText = () => page.$eval(".bridge-state", (element) => element.textContent);
  const showsHint = async (code, timeout) => {
    const hint = new BridgeError(code).hint;
    try {
      await page.waitForFunction(
        (wanted) => document.querySelector(".bridge-state")?.textContent === wanted,
        { timeout, polling: 200 },
        hint,
      );
    } catch {
      throw new Error(`the page shows "${await stateText()}", not the hint of ${code}`);
    }
    return `"${await stateText()}"`;
  };
  const open = async () => {
    await page.goto(url);
    await page.waitForSelector(".connect");
    await page.click(".connect");
  };
  await open();
  await check("public https site, the bridge running: the page says this browser blocks it", async () => {
    const shown = await showsHint("browser_blocks_bridge", 10000);
    expect(bridge.log.length === 0, `the bridge saw: ${bridge.log.join("; ")}`);
    await shot(page, "public-blocked");
    return shown;
  });
  // What the kit's relays meet there (its tests hold a stand-in to both forms): the constructor
  // refusing, or an error without a close.
  await check("public https site: a WebSocket to the bridge is refused at once", async () => {
    const started = Date.now();
    const outcome = await page.evaluate(async () => {
      let socket;
      try {
        socket = new WebSocket("ws://127.0.0.1:25580/ws?h=play.quayline.test&p=25565");
      } catch (error) {
        return `refused in its constructor (${error.name})`;
      }
      return await new Promise((resolve) => {
        socket.onerror = () => setTimeout(() => resolve(`error, readyState ${socket.readyState}`), 1000);
        socket.onclose = (event) => resolve(`close ${event.code}`);
        socket.onopen = () => resolve("open");
      });
    });
    return `a WebSocket to the bridge: ${outcome}, in ${Date.now() - started} ms`;
  });
  await bridge.stop();
  await open();
  await check("public https site, the bridge stopped: the page says to start Quayline", async () => {
    await waitForBridgeState(page, "not-running", 10000);
    return `"${await stateText()}"`;
  });
  await page.close();
}

// The example pages over https from a public stand-in address in the player namespace, with a
// certificate of their own that the browsers are told to accept.
async function servePublicPages() {
  const host = "1.2.3.200";
  execFileSync("ip", ["addr", "add", `${host}/32`, "dev", "lo"]);
  return await serveFolder({ root: pagesDir, host, port: 8443, tls: selfSignedTls(host) });
}

const browserLog = [];
function keepConsole() {
  browser.browser?.on("targetcreated", async (target) => {
    const page = await target.page();
    page?.on("console", (message) => browserLog.push(`${inBrowser} ${message.type()}: ${message.text()}`));
    page?.on("pageerror", (err) => browserLog.push(`${inBrowser} page error: ${err.message}`));
  });
}

const started = Date.now();
const gameServers = await startGameServers();
const pages = await serveFolder({ root: pagesDir, port: 8080 });
const publicPages = await servePublicPages();
const durations = [];
let bridge;
try {
  for (const name of browserNames) {
    const browserStarted = Date.now();
    // Each browser meets a bridge that has paired nothing yet.
    bridge = await startBridge();
    browser = await launchBrowser(puppeteer, name, { protocolTimeout: 30000 });
    inBrowser = browser.label;
    keepConsole();
    try {
      await examplePages();
    } finally {
      await browser.close();
      await bridge.stop();
    }
    bridge = await startBridge();
    browser = await launchBrowser(puppeteer, name, { protocolTimeout: 30000, acceptInsecureCerts: true });
    keepConsole();
    try {
      await (name === "webkit" ? publicSiteInWebKit : publicSite)(publicPages);
    } finally {
      await browser.close();
      await bridge.stop();
    }
    durations.push(`${inBrowser} ${((Date.now() - browserStarted) / 1000).toFixed(1)} s`);
  }
} finally {
  await pages.close();
  await publicPages.close();
  gameServers.kill("SIGTERM");
}
if (results.failed) {
  console.log(`--- browser console\n${browserLog.join("\n")}\n--- bridge log\n${bridge.log.join("\n")}`);
}
for (const [what, seen] of figures) console.log(`${what}: ${seen.join("; ")}`);
console.log(
  `screenshots in ${screenshotDir}; ${durations.join(", ")}; ${((Date.now() - started) / 1000).toFixed(1)} s in all`,
);
console.log(`${results.passed} passed, ${results.failed} failed`);
process.exitCode = results.failed ? 1 : 0;
