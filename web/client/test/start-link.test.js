// start() in real browsers, headless Chromium and Firefox ESR, from a click on
// a page of this computer. Headless browsers never ask the player anything:
// Chromium opens no program for a link scheme at all, so there only "no
// program takes the link" can be seen; Firefox opens the program its profile
// names for a scheme, so there the link starts the real bridge through the
// same -link option the installed link handler uses.
import assert from "node:assert/strict";
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { defaultExecutable } from "../../testing/bridge.js";
import { browserUnavailable, launchBrowser } from "../../testing/browsers.js";
import { serveFolder } from "../../testing/static-server.js";
import { needsNetwork, pageOrigin } from "./support.js";

const packageFolder = join(dirname(fileURLToPath(import.meta.url)), "..");
const page = {
  "/index.html": `<!doctype html>
<meta charset="utf-8">
<title>start</title>
<button id="start">Start Quayline</button>
<script type="module">
  import { Bridge } from "/quayline-client.js";
  document.querySelector("#start").addEventListener("click", () => {
    window.result = new Bridge()
      .start({ timeoutMs: Number(location.hash.slice(1)) })
      .then((status) => status.state, (error) => error.code);
  });
</script>
`,
};

// Clicks Start Quayline and gives back what start() ended with, and the
// page's address afterwards.
async function clickStart(browser, timeoutMs) {
  const tab = await browser.newPage();
  try {
    await tab.goto(`${pageOrigin}/#${timeoutMs}`);
    await tab.click("#start");
    const result = await tab.evaluate(() => window.result);
    return { result, address: tab.url() };
  } finally {
    await tab.close();
  }
}

describe("start() in browsers", { skip: needsNetwork || false }, () => {
  let server;
  before(async () => {
    server = await serveFolder({ root: packageFolder, port: 8080, files: page });
  });
  after(() => server?.close());

  test(
    "Chromium: with no program for the link, start_link_not_registered and the page stays",
    {
      skip: browserUnavailable("chromium") || false,
    },
    async () => {
      const { browser } = await launchBrowser((await import("puppeteer-core")).default, "chromium");
      try {
        assert.deepEqual(await clickStart(browser, 1500), {
          result: "start_link_not_registered",
          address: `${pageOrigin}/#1500`,
        });
      } finally {
        await browser.close();
      }
    },
  );

  describe("Firefox", { skip: browserUnavailable("firefox") || false }, () => {
    const work = mkdtempSync(join(tmpdir(), "quayline-start-link-"));
    after(() => rmSync(work, { recursive: true, force: true }));

    // A Firefox profile in which `handler` (when given) opens quayline: links
    // without asking, as a player's answer "always allow this site to open
    // quayline links with Quayline" leaves it.
    async function firefoxWith(handler) {
      const profile = mkdtempSync(join(work, "profile-"));
      const schemes = handler
        ? { quayline: { action: 2, ask: false, handlers: [{ name: "Quayline", path: handler }] } }
        : {};
      writeFileSync(
        join(profile, "handlers.json"),
        JSON.stringify({ defaultHandlersVersion: {}, mimeTypes: {}, schemes }),
      );
      const prefs = {
        "security.external_protocol_requires_permission": false,
        "network.protocol-handler.warn-external.quayline": false,
        "network.protocol-handler.external.quayline": true,
      };
      return (await launchBrowser((await import("puppeteer-core")).default, "firefox", { userDataDir: profile, prefs }))
        .browser;
    }

    test("with no program for the link, start_link_not_registered and the page stays", async () => {
      const browser = await firefoxWith(null);
      try {
        assert.deepEqual(await clickStart(browser, 1500), {
          result: "start_link_not_registered",
          address: `${pageOrigin}/#1500`,
        });
      } finally {
        await browser.close();
      }
    });

    test("with the bridge as the link's program, the link starts it and start() resolves once it answers", async () => {
      // The handler as the Debian package's desktop entry runs it: quayline -link %u.
      const handler = join(work, "quayline-link");
      const pidFile = join(work, "bridge.pid");
      writeFileSync(
        handler,
        `#!/bin/sh\necho $$ >'${pidFile}'\nexec '${defaultExecutable}' -state '${join(work, "p.json")}' -link "$1" >'${join(work, "bridge.out")}' 2>&1\n`,
      );
      chmodSync(handler, 0o755);
      const browser = await firefoxWith(handler);
      try {
        assert.deepEqual(await clickStart(browser, 20000), { result: "unpaired", address: `${pageOrigin}/#20000` });
        assert.match(readFileSync(join(work, "bridge.out"), "utf8"), /Quayline ready/);
      } finally {
        await browser.close();
        try {
          process.kill(Number(readFileSync(pidFile, "utf8")), "SIGTERM");
        } catch {
          // it did not start, or has ended
        }
      }
    });
  });
});
