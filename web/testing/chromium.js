// Starts Debian's headless Chromium through the caller's puppeteer-core (no
// browser download), in the current network namespace: inside run-in-network.js
// that is the player namespace, so pages reach the bridge on 127.0.0.1:25580.
// Only Node built-ins here.
//
// API (ES module):
//   chromiumUnavailable() -> string | null    why no browser test can run, or null
//   chromiumPath                               $CHROMIUM, else /usr/bin/chromium
//   launchChromium(puppeteer, options = {}) -> Promise<Browser>
//       puppeteer: the caller's `import puppeteer from "puppeteer-core"`.
//       options are passed on to puppeteer.launch (args are appended).
//       A fresh profile in a temporary folder; --no-sandbox when root.
import { accessSync, constants, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

export function chromiumUnavailable() {
  try {
    accessSync(chromiumPath, constants.X_OK);
    return null;
  } catch {
    return `no Chromium at ${chromiumPath} (apt-get install chromium, or set CHROMIUM)`;
  }
}

export async function launchChromium(puppeteer, { args = [], ...options } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "quayline-chromium-"));
  const browser = await puppeteer.launch({
    executablePath: chromiumPath,
    headless: true,
    userDataDir: profile,
    args: [
      ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-dev-shm-usage",
      "--disable-background-networking",
      ...args,
    ],
    ...options,
  });
  browser.on("disconnected", () => setTimeout(() => removeProfile(profile), 200).unref?.());
  return browser;
}

// Chromium may still be writing its profile as it exits, so a removal can meet a folder that
// is filling again: try again a little later, and never let the clean-up fail a test.
function removeProfile(profile, triesLeft = 10) {
  try {
    rmSync(profile, { recursive: true, force: true });
  } catch {
    if (triesLeft > 0) setTimeout(() => removeProfile(profile, triesLeft - 1), 200).unref?.();
  }
}
