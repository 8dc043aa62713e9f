// WebKitGTK (Safari's engine) for the page tests: Debian's MiniBrowser, driven
// over W3C WebDriver by Debian's WebKitWebDriver, under an Xvfb display of its
// own, behind the interface of browsers.js (a testBrowser whose pages answer
// the part of puppeteer's Page API the tests use). Runs in the current network
// namespace: inside run-in-network.js that is the player namespace, so pages
// reach the bridge on 127.0.0.1:25580. Only Node built-ins here.
//
// API (ES module):
//   webkitUnavailable() -> string | null     why no WebKit test can run, or null
//   launchWebKit({ acceptInsecureCerts = false }) -> Promise<testBrowser>
//       testBrowser.name "webkit", .label "WebKit", .version
//       testBrowser.newPage() -> Promise<page>: a window of its own, with goto(url),
//         evaluate(fn, ...args), $eval(selector, fn, ...args), $$eval(...),
//         waitForFunction(fn, { timeout, polling }, ...args), waitForSelector(selector),
//         click(selector), type(selector, text), setViewport({ width, height }),
//         bringToFront(), screenshot({ path }), close(). Functions run in the page
//         as their source text, as puppeteer's do.
//       testBrowser.setLocalNetworkPermission(): WebKit has no such permission; does nothing
//       testBrowser.watchWebSockets: null (WebDriver cannot run a script before a page's own)
//       testBrowser.screenshot(page, path), testBrowser.close()
import { spawn } from "node:child_process";
import { accessSync, constants, writeFileSync } from "node:fs";
import { createServer } from "node:net";

export const webDriverPath = process.env.WEBKIT_WEBDRIVER || "/usr/bin/WebKitWebDriver";
export const miniBrowserPath = process.env.WEBKIT_MINIBROWSER || "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const xvfbPath = "/usr/bin/Xvfb";

export function webkitUnavailable() {
  for (const [path, install] of [
    [webDriverPath, "webkit2gtk-driver"],
    [miniBrowserPath, "webkit2gtk-driver"],
    [xvfbPath, "xvfb"],
  ]) {
    try {
      accessSync(path, constants.X_OK);
    } catch {
      return `no ${path} (apt-get install ${install})`;
    }
  }
  return null;
}

function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// The key WebDriver gives an element reference.
const elementKey = "element-6066-11e4-a52e-4f735466cecf";

export async function launchWebKit({ acceptInsecureCerts = false } = {}) {
  const why = webkitUnavailable();
  if (why) throw new Error(why);
  const children = [];
  const start = (file, args, env = {}) => {
    const child = spawn(file, args, { stdio: "ignore", env: { ...process.env, ...env } });
    children.push(child);
    return child;
  };
  const stopAll = () => {
    for (const child of children.reverse()) child.kill("SIGTERM");
  };
  process.on("exit", stopAll);

  // A display number nothing uses: Xvfb fails at once on a taken one.
  let display;
  for (let number = 90 + (process.pid % 100); !display; number++) {
    const xvfb = start(xvfbPath, [`:${number}`, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"]);
    const exited = await Promise.race([new Promise((resolve) => xvfb.once("exit", () => resolve(true))), sleep(500)]);
    if (!exited) display = `:${number}`;
  }
  const port = await freePort();
  start(webDriverPath, [`--port=${port}`], { DISPLAY: display });
  const base = `http://127.0.0.1:${port}`;

  async function command(method, path, body) {
    const answer = await fetch(base + path, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const { value } = await answer.json();
    if (!answer.ok) throw new Error(`WebDriver ${method} ${path}: ${value?.error}: ${value?.message}`);
    return value;
  }
  for (let tries = 0; ; tries++) {
    try {
      await command("GET", "/status");
      break;
    } catch (error) {
      if (tries > 50) throw new Error(`WebKitWebDriver did not start: ${error.message}`);
      await sleep(100);
    }
  }
  const session = await command("POST", "/session", {
    capabilities: {
      alwaysMatch: {
        browserName: "MiniBrowser",
        acceptInsecureCerts,
        "webkitgtk:browserOptions": { binary: miniBrowserPath, args: ["--automation"] },
      },
    },
  });
  const at = (path) => `/session/${session.sessionId}${path}`;
  const firstWindow = await command("GET", at("/window"));
  let current = firstWindow;
  let firstTaken = false;

  function makePage(handle) {
    const focus = async () => {
      if (current !== handle) await command("POST", at("/window"), { handle });
      current = handle;
    };
    // Runs `fn` (source text) in the page with `args`, awaiting what it returns.
    const run = async (fn, args, prefix = "") => {
      await focus();
      const script = `const done = arguments[arguments.length - 1];
        const args = arguments[0];
        ${prefix}
        Promise.resolve().then(() => (${fn})(...args)).then(
          (value) => done({ value: value === undefined ? null : value }),
          (error) => done({ error: error instanceof Error ? \`\${error.name}: \${error.message}\` : String(error) }));`;
      const result = await command("POST", at("/execute/async"), { script, args: [args] });
      if (result.error) throw new Error(`in the page: ${result.error}`);
      return result.value;
    };
    const find = async (selector) => {
      await focus();
      const element = await command("POST", at("/element"), { using: "css selector", value: selector });
      return element[elementKey];
    };
    const page = {
      goto: async (url) => {
        await focus();
        await command("POST", at("/url"), { url });
      },
      evaluate: (fn, ...args) => run(fn, args),
      $eval: (selector, fn, ...args) =>
        run(fn, args, `args.unshift(document.querySelector(${JSON.stringify(selector)}));`),
      $$eval: (selector, fn, ...args) =>
        run(fn, args, `args.unshift([...document.querySelectorAll(${JSON.stringify(selector)})]);`),
      async waitForFunction(fn, { timeout = 30000, polling = 100 } = {}, ...args) {
        const until = Date.now() + timeout;
        for (;;) {
          const value = await run(fn, args);
          if (value) return value;
          if (Date.now() > until) throw new Error(`waiting failed: ${timeout} ms exceeded`);
          await sleep(polling);
        }
      },
      waitForSelector: (selector, { timeout = 30000 } = {}) =>
        page.waitForFunction((wanted) => document.querySelector(wanted) !== null, { timeout }, selector),
      async click(selector) {
        await command("POST", at(`/element/${await find(selector)}/click`), {});
      },
      async type(selector, text) {
        await command("POST", at(`/element/${await find(selector)}/value`), { text });
      },
      async setViewport({ width, height }) {
        await focus();
        await command("POST", at("/window/rect"), { width, height });
      },
      bringToFront: focus,
      async screenshot({ path }) {
        await focus();
        writeFileSync(path, Buffer.from(await command("GET", at("/screenshot")), "base64"));
      },
      async close() {
        await focus();
        // The session ends with its last window: the first one stays, blank, for the next page.
        if (handle === firstWindow) {
          await command("POST", at("/url"), { url: "about:blank" });
          firstTaken = false;
          return;
        }
        await command("DELETE", at("/window"));
        current = null;
      },
    };
    return page;
  }

  return {
    name: "webkit",
    label: "WebKit",
    version: session.capabilities.browserVersion,
    async newPage() {
      // The session's first window serves the first page; later pages get windows of their own.
      if (!firstTaken) {
        firstTaken = true;
        return makePage(firstWindow);
      }
      const { handle } = await command("POST", at("/window/new"), { type: "window" });
      return makePage(handle);
    },
    setLocalNetworkPermission: async () => {},
    watchWebSockets: null,
    screenshot: (page, path) => page.screenshot({ path }),
    async close() {
      try {
        await command("DELETE", at(""));
      } finally {
        stopAll();
        process.off("exit", stopAll);
      }
    },
  };
}
