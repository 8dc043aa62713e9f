// What the module tells a page in a real browser, Debian's headless Chromium
// or Firefox ESR (chromium.test.js and firefox.test.js run one each): the
// browser's permission to reach this computer refused, unanswered or granted, a plain-http public page, relay refusals, and one
// poll shared between a site's tabs. The module is served as it ships, from
// http://localhost:8080, from https://1.2.3.200:8443 (a public page) and from
// http://1.2.3.200:8080 (a public page that is not a secure context).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { startBridge } from "../../testing/bridge.js";
import { browserUnavailable, launchBrowser } from "../../testing/browsers.js";
import { selfSignedTls, serveFolder } from "../../testing/static-server.js";
import { gameHost, needsNetwork, silentHost, startRawServer, startTestGameServer } from "./support.js";

const packageFolder = join(dirname(fileURLToPath(import.meta.url)), "..");
const publicHost = "1.2.3.200";

// Runs `body(kit, ...args)` in a new tab at `url`, with the module imported as
// kit, and gives back what it returns.
async function inPage(browser, url, body, ...args) {
  const page = await browser.newPage();
  try {
    await page.goto(url);
    return await page.evaluate(
      async (source, args) => {
        const kit = await import("/quayline-client.js");
        return new Function("kit", "args", `return (${source})(kit, ...args);`)(kit, args);
      },
      body.toString(),
      args,
    );
  } finally {
    await page.close();
  }
}

// A status as plain data, and how long it took.
const statusOf = async (kit, timeoutMs) => {
  const started = performance.now();
  const status = await new kit.Bridge({ timeoutMs }).status();
  return {
    state: status.state,
    running: status.running,
    code: status.error?.code,
    hint: status.error?.hint,
    ms: performance.now() - started,
  };
};
const withoutTime = ({ ms, ...status }) => status;

export function statesIn(name) {
  describe(`the module in ${name}`, { skip: needsNetwork || browserUnavailable(name) || false }, () => {
    const servers = [];
    before(async () => {
      execFileSync("ip", ["addr", "add", `${publicHost}/32`, "dev", "lo"]);
      const page = { "/index.html": '<!doctype html>\n<meta charset="utf-8">\n<title>kit</title>\n' };
      servers.push(await serveFolder({ root: packageFolder, port: 8080, files: page }));
      servers.push(
        await serveFolder({
          root: packageFolder,
          files: page,
          host: publicHost,
          port: 8443,
          tls: selfSignedTls(publicHost),
        }),
      );
      servers.push(await serveFolder({ root: packageFolder, files: page, host: publicHost, port: 8080 }));
    });
    after(async () => {
      await Promise.all(servers.map((server) => server.close()));
    });
    const local = "http://localhost:8080/";
    const secure = `https://${publicHost}:8443`;
    const insecure = `http://${publicHost}:8080/`;

    let browser;
    before(async () => {
      browser = (await launchBrowser((await import("puppeteer-core")).default, name, { acceptInsecureCerts: true }))
        .browser;
    });
    after(() => browser?.close());

    // The player's answer for the public page, as the browser's prompt would keep it.
    async function answer(permissions, origin = secure) {
      const context = browser.defaultBrowserContext();
      await context.clearPermissionOverrides();
      for (const [permission, state] of Object.entries(permissions)) {
        // Each browser knows its own names; an unknown one is refused.
        await context.setPermission(origin, { permission: { name: permission }, state }).catch(() => {});
      }
    }

    test("a refused permission is blocked, not a stopped bridge; a stopped bridge is not running with loopback allowed or on a page of this computer; plain http needs https", async (t) => {
      const quayline = await startBridge();
      t.after(() => quayline.stop());
      await answer({ "loopback-network": "denied", "local-network-access": "denied", "local-network": "denied" });
      const blocked = withoutTime(await inPage(browser, `${secure}/`, statusOf, 2000));
      assert.deepEqual(
        { ...blocked, hint: undefined },
        { state: "blocked", running: null, code: "network_permission_denied", hint: undefined },
      );
      assert.match(blocked.hint, /\u201cApps on device\u201d in Chrome or \u201cAccess this device\u201d in Firefox/);

      const insecurePage = await inPage(browser, insecure, async (kit) => {
        const bridge = new kit.Bridge();
        const status = await bridge.status();
        const pairing = await bridge.pair("123456").catch((error) => error.code);
        return {
          state: status.state,
          running: status.running,
          code: status.error.code,
          hint: status.error.hint,
          pairing,
        };
      });
      assert.deepEqual(insecurePage, {
        state: "insecure_page",
        running: null,
        code: "https_required",
        pairing: "https_required",
        hint: "This site must use https to reach Quayline: open it with https:// (or tell its developer).",
      });
      assert.deepEqual(quayline.log, [], "nothing reached the bridge");

      await quayline.stop();
      await answer({ "loopback-network": "granted", "local-network-access": "granted", "local-network": "denied" });
      const notRunning = {
        state: "not_running",
        running: false,
        code: "bridge_unreachable",
        hint: "Start Quayline on this computer, then try again.",
      };
      assert.deepEqual(withoutTime(await inPage(browser, `${secure}/`, statusOf, 2000)), notRunning);
      // A page on this computer is never asked, whatever its setting reads.
      await answer({ "loopback-network": "denied", "local-network-access": "denied" }, local.slice(0, -1));
      assert.deepEqual(withoutTime(await inPage(browser, local, statusOf, 2000)), notRunning);
    });

    test("relay refusals reach the page with their codes; a game server that closes at once is no refusal", async (t) => {
      const game = await startTestGameServer();
      t.after(() => game.stop());
      await startRawServer(t, 25569, "(socket) => socket.destroy()");
      const quayline = await startBridge();
      t.after(() => quayline.stop());
      const seen = await inPage(
        browser,
        local,
        async (kit, code, hosts) => {
          const requests = [];
          const bridge = new kit.Bridge({
            fetch: (url, init) => {
              requests.push(String(url));
              return fetch(url, init);
            },
          });
          await bridge.pair(code);
          const results = [];
          for (const [host, port] of hosts) {
            const asked = requests.length;
            const started = performance.now();
            try {
              const socket = await bridge.connect(host, port);
              socket.close();
              results.push({ host, opened: true });
            } catch (error) {
              results.push({ host, code: error.code, status: error.status, requests: requests.length - asked });
            }
            results.at(-1).ms = Math.round(performance.now() - started);
          }
          return results;
        },
        quayline.code,
        [
          ["private.quayline.test", 25565],
          ["nothing.quayline.test", 25565],
          [gameHost, 0],
          [silentHost, 25565],
          ...Array.from({ length: 6 }, () => ["10.0.0.1", 25565]),
          [silentHost, 25569],
          [gameHost, 25565],
        ],
      );
      console.log(`${name}: ${seen.map(({ host, code, ms }) => `${host} ${code ?? "open"} ${ms} ms`).join(", ")}`);
      const expected = [
        ["private_address_not_allowed", 400],
        ["server_address_unavailable", 400],
        ["invalid_address", 400],
        ["connection_failed", 502],
        ...Array.from({ length: 6 }, () => ["private_address_not_allowed", 400]),
      ];
      assert.deepEqual(
        seen.slice(0, -2).map(({ code, status }) => [code, status]),
        expected,
      );
      assert.deepEqual(
        seen.slice(0, -2).map(({ requests }) => requests),
        expected.map(() => 0),
        "no follow-up requests",
      );
      assert.equal(seen.at(-2).opened, true, "a server that closes at once: the relay opened");
      assert.equal(seen.at(-1).opened, true, "a good relay after ten refusals");
    });

    test("tabs of one site share one poll, and each sees the state", async (t) => {
      const quayline = await startBridge();
      t.after(() => quayline.stop());
      await inPage(browser, local, (kit, code) => new kit.Bridge().pair(code), quayline.code);
      // Two windows: of two tabs in one window, only the front one is visible.
      const pages = [await browser.newPage({ type: "window" }), await browser.newPage({ type: "window" })];
      t.after(() => Promise.all(pages.map((page) => page.close())));
      const watching = pages.map(async (page) => {
        await page.goto(local);
        return page.evaluate(async () => {
          const kit = await import("/quayline-client.js");
          let polls = 0;
          const states = [];
          const bridge = new kit.Bridge({
            fetch: (url, init) => {
              polls++;
              return fetch(url, init);
            },
          });
          bridge.addEventListener("change", (event) => states.push(event.status.state));
          bridge.watch({ intervalMs: 200, signal: AbortSignal.timeout(3000) });
          await new Promise((resolve) => setTimeout(resolve, 3200));
          return { polls, states, visibility: document.visibilityState };
        });
      });
      const tabs = await Promise.all(watching);
      console.log(`${name}: ${JSON.stringify(tabs)}`);
      for (const tab of tabs) {
        assert.equal(tab.visibility, "visible");
        assert.deepEqual(tab.states, ["ready"]);
      }
      // Alone, each tab would poll about 15 times in 3 s.
      const polls = tabs[0].polls + tabs[1].polls;
      assert.ok(polls <= 20, `${polls} polls from two tabs`);
    });

    if (name === "firefox") {
      // Headless Chromium answers every prompt itself; Firefox holds the request.
      test("a request held by the unanswered permission prompt is the prompt state, after one time-out", async (t) => {
        const quayline = await startBridge();
        t.after(() => quayline.stop());
        await answer({ "loopback-network": "prompt", "local-network": "prompt" });
        const { ms, ...waiting } = await inPage(browser, `${secure}/`, statusOf, 2000);
        assert.deepEqual(
          { ...waiting, hint: undefined },
          { state: "permission_prompt", running: null, code: "permission_pending", hint: undefined },
        );
        assert.match(
          waiting.hint,
          /^Your browser is waiting for your answer: .*\u201cAccess this device\u201d in Firefox's/,
        );
        assert.ok(ms < 3800, `told after ${ms} ms: one time-out of 2000 ms, not two`);
      });
    }
  });
}
