// The README's integration snippet, pasted into a page served from
// http://localhost:8080, in Debian's headless Chromium: the package installed
// from its `npm pack` tarball, the player typing the code into the page's
// prompt, the page pinging a game server through the real bridge.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { startBridge } from "../../testing/bridge.js";
import { chromiumUnavailable, launchChromium } from "../../testing/chromium.js";
import { selfSignedTls, serveFolder } from "../../testing/static-server.js";
import { needsNetwork, startTestGameServer } from "./support.js";

const here = dirname(fileURLToPath(import.meta.url));
const packageFolder = join(here, "..");
const skip = needsNetwork || chromiumUnavailable() || false;

// The first html block of the package README's "Ten lines".
function readmeSnippet() {
  const readme = readFileSync(join(packageFolder, "README.md"), "utf8");
  const section = readme.slice(readme.indexOf("## Ten lines"));
  const match = /```html\n([\s\S]*?)```/.exec(section);
  assert.ok(match, 'the package README\'s "Ten lines" has an html snippet');
  return match[1];
}

describe("the README's snippet in Chromium", { skip }, () => {
  let site;
  let pages;
  let browser;
  let game;
  before(async () => {
    // A new user's project: the packed tarball installed with npm, no registry needed.
    site = mkdtempSync(join(tmpdir(), "quayline-site-"));
    const tarball = execFileSync("npm", ["pack", "--silent", "--pack-destination", site, packageFolder], {
      encoding: "utf8",
    })
      .trim()
      .split("\n")
      .at(-1);
    execFileSync("npm", ["install", "--offline", "--no-audit", "--no-fund", "--silent", join(site, tarball)], {
      cwd: site,
    });
    const snippet = readmeSnippet().replace("mc.example.net", "game.quayline.test");
    writeFileSync(
      join(site, "index.html"),
      `<!doctype html>\n<meta charset="utf-8">\n<title>game</title>\n<body>\n${snippet}</body>\n`,
    );
    const puppeteer = (await import("puppeteer-core")).default;
    // One after the other, so that after() closes whatever opened.
    pages = await serveFolder({ root: site, port: 8080 });
    browser = await launchChromium(puppeteer);
    game = await startTestGameServer({ motd: "seen from a page" });
  });
  after(async () => {
    await Promise.all([browser?.close(), pages?.close(), game?.stop()]);
    rmSync(site, { recursive: true, force: true });
  });

  // Opens the page, types `code` into its prompt and gives back what it shows.
  async function visit(code, { on = browser, url = `${pages.origin}/` } = {}) {
    const page = await on.newPage();
    try {
      const prompts = [];
      page.on("dialog", (dialog) => {
        prompts.push(dialog.message());
        dialog.accept(code);
      });
      await page.goto(url);
      await page.waitForFunction(() => document.body.innerText.trim().length > 0, { timeout: 15000 });
      const shown = await page.evaluate(() => document.body.innerText.trim());
      console.log(`${url} showed: ${shown}`);
      return { shown, prompts };
    } finally {
      await page.close();
    }
  }

  test("pairs through the prompt and shows the server's players and latency", async (t) => {
    const quayline = await startBridge();
    t.after(() => quayline.stop());
    const first = await visit(quayline.code);
    assert.deepEqual(first.prompts, ["Enter the pairing code shown by Quayline"]);
    assert.match(first.shown, /^0\/20 players, \d+ ms$/);
    await quayline.waitForLog(/\[pair\] paired website http:\/\/localhost:8080$/);
    await quayline.waitForLog(
      /\[connect\] game\.quayline\.test:25565 -> 1\.2\.3\.4:25565 \(website http:\/\/localhost:8080\)$/,
    );
    // Paired now: the next visit asks nothing.
    const again = await visit("never asked");
    assert.deepEqual(again.prompts, []);
    assert.match(again.shown, /^0\/20 players, \d+ ms$/);
  });

  test("tells the player to start Quayline when it is not running", async () => {
    const { shown } = await visit("123456");
    assert.equal(shown, "Start Quayline on this computer, then try again.");
  });

  test("tells a refused website apart from a stopped bridge, though the refusal is unreadable to the page", async (t) => {
    const quayline = await startBridge({ args: ["-origin", "https://play.example"] });
    t.after(() => quayline.stop());
    const { shown } = await visit(quayline.code);
    assert.match(shown, /^Quayline refused this website/);
  });

  test("a public https site: refused the local-network permission, then allowed it", async (t) => {
    // The same page served from a public stand-in address over https, which
    // Chromium treats as a public site that must ask to reach 127.0.0.1.
    const host = "1.2.3.200";
    execFileSync("ip", ["addr", "add", `${host}/32`, "dev", "lo"]);
    const publicPages = await serveFolder({
      root: site,
      host,
      port: 8443,
      tls: selfSignedTls(host),
    });
    t.after(() => publicPages.close());
    const puppeteer = (await import("puppeteer-core")).default;
    const publicBrowser = await launchChromium(puppeteer, { args: ["--ignore-certificate-errors"] });
    t.after(() => publicBrowser.close());
    const quayline = await startBridge();
    t.after(() => quayline.stop());

    // Headless Chromium shows no prompt: set the player's answer as the prompt would.
    const browserSession = await publicBrowser.target().createCDPSession();
    const answer = async (setting) => {
      for (const name of ["local-network-access", "loopback-network", "local-network"]) {
        await browserSession.send("Browser.setPermission", {
          permission: { name },
          setting,
          origin: publicPages.origin,
        });
      }
    };
    const url = `${publicPages.origin}/`;
    await answer("denied");
    const refused = await visit(quayline.code, { on: publicBrowser, url });
    assert.match(refused.shown, /^Your browser blocks this site from reaching Quayline: .*“Apps on device” in Chrome/);
    assert.equal(quayline.log.length, 0, "nothing reached the bridge");

    await answer("granted");
    const allowed = await visit(quayline.code, { on: publicBrowser, url });
    assert.match(allowed.shown, /^0\/20 players, \d+ ms$/);
    await quayline.waitForLog(/\[pair\] paired website https:\/\/1\.2\.3\.200:8443$/);
  });
});
