// Headless Chromium (DevTools protocol) and Firefox ESR (WebDriver BiDi), both Debian's and both
// through the caller's puppeteer-core, and WebKitGTK (W3C WebDriver, webkit.js), behind one
// interface: what the page tests ask of a browser besides the pages themselves. Only Node
// built-ins here.
//
// API (ES module):
//   browserNames                          ["chromium", "firefox", "webkit"]
//   browserUnavailable(name) -> string | null      why that browser cannot run here, or null
//   selectedBrowsers() -> names            $QUAYLINE_BROWSERS (comma-separated), else all of them
//   launchBrowser(puppeteer, name, { acceptInsecureCerts = false, ...options }) -> Promise<testBrowser>
//       acceptInsecureCerts: accept the test's self-signed certificates.
//       Other options go to launchChromium / launchFirefox (and so to puppeteer.launch).
//   testBrowser.name, testBrowser.label    "chromium", "Chromium" (or firefox, Firefox; webkit, WebKit)
//   WebKit's testBrowser (webkit.js) has no .browser, does nothing for setLocalNetworkPermission
//   (WebKit has no such permission) and has watchWebSockets null; its pages answer the part of
//   puppeteer's Page API listed there.
//   testBrowser.browser                    puppeteer's Browser
//   testBrowser.newPage() -> Promise<Page>
//   testBrowser.setLocalNetworkPermission(origin, state) -> Promise
//       state "granted", "denied" or "prompt": the player's answer to the browser's question
//       whether `origin` may reach this computer, set as each browser's automation sets it
//       (Chromium: Browser.setPermission; Firefox: BiDi permissions.setPermission), under every
//       name that browser gives the permission.
//   testBrowser.watchWebSockets(page) -> Promise<{ reset(), most(), stop() }>
//       Counts the page's WebSockets; call it before the page loads. most() resolves to the most
//       open at once since the watch began or reset() was last called.
//       Chromium: DevTools' Network.webSocketCreated/webSocketClosed. Firefox's BiDi has no
//       WebSocket events: the page's WebSocket class is replaced, before the page's own scripts
//       run, by one that counts its sockets (a page script that took the class earlier, as the
//       kit does when its Bridge is made, would escape a later replacement).
//   testBrowser.screenshot(page, path) -> Promise    the whole page, brought to the front first
//                                                     (a background tab paints nothing)
//   testBrowser.close() -> Promise
import { chromiumUnavailable, launchChromium } from "./chromium.js";
import { firefoxUnavailable, launchFirefox } from "./firefox.js";
import { launchWebKit, webkitUnavailable } from "./webkit.js";

export const browserNames = ["chromium", "firefox", "webkit"];

export function browserUnavailable(name) {
  if (name === "chromium") return chromiumUnavailable();
  if (name === "firefox") return firefoxUnavailable();
  if (name === "webkit") return webkitUnavailable();
  return `unknown browser "${name}" (known: ${browserNames.join(", ")})`;
}

export function selectedBrowsers() {
  const chosen = process.env.QUAYLINE_BROWSERS;
  return chosen
    ? chosen
        .split(",")
        .map((name) => name.trim())
        .filter(Boolean)
    : [...browserNames];
}

// The local-network permission's names in each browser's automation.
const permissionNames = {
  chromium: ["local-network-access", "loopback-network", "local-network"],
  firefox: ["loopback-network", "local-network"],
};

export async function launchBrowser(puppeteer, name, { acceptInsecureCerts = false, ...options } = {}) {
  const why = browserUnavailable(name);
  if (why) throw new Error(why);
  if (name === "webkit") return launchWebKit({ acceptInsecureCerts });
  const browser =
    name === "chromium"
      ? await launchChromium(puppeteer, {
          ...options,
          args: [...(options.args ?? []), ...(acceptInsecureCerts ? ["--ignore-certificate-errors"] : [])],
        })
      : await launchFirefox(puppeteer, { ...options, acceptInsecureCerts });
  return {
    name,
    label: name === "chromium" ? "Chromium" : "Firefox",
    browser,
    newPage: () => browser.newPage(),
    async setLocalNetworkPermission(origin, state) {
      const context = browser.defaultBrowserContext();
      for (const permission of permissionNames[name]) {
        await context.setPermission(origin, { permission: { name: permission }, state });
      }
    },
    watchWebSockets: (page) => (name === "chromium" ? watchWithDevTools(page) : watchInPage(page)),
    async screenshot(page, path) {
      await page.bringToFront();
      await page.screenshot({ path, fullPage: true });
    },
    close: () => browser.close(),
  };
}

async function watchWithDevTools(page) {
  const devtools = await page.createCDPSession();
  await devtools.send("Network.enable");
  let open = 0;
  let most = 0;
  devtools.on("Network.webSocketCreated", () => {
    most = Math.max(most, ++open);
  });
  devtools.on("Network.webSocketClosed", () => {
    open--;
  });
  return {
    reset: async () => {
      most = open;
    },
    most: async () => most,
    stop: () => devtools.detach(),
  };
}

// Runs in the page before its scripts: every WebSocket made counts, until its close event.
function countWebSockets() {
  const count = { open: 0, most: 0 };
  globalThis.quaylineSocketCount = count;
  const Native = globalThis.WebSocket;
  globalThis.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      count.most = Math.max(count.most, ++count.open);
      this.addEventListener("close", () => {
        count.open--;
      });
    }
  };
}

async function watchInPage(page) {
  const script = await page.evaluateOnNewDocument(countWebSockets);
  return {
    reset: () =>
      page.evaluate(() => {
        const count = globalThis.quaylineSocketCount;
        count.most = count.open;
      }),
    most: () => page.evaluate(() => globalThis.quaylineSocketCount.most),
    stop: () => page.removeScriptToEvaluateOnNewDocument(script.identifier),
  };
}
