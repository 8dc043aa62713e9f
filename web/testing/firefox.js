// Starts Debian's headless Firefox ESR through the caller's puppeteer-core, which drives it over
// WebDriver BiDi (no browser download), in the current network namespace: inside
// run-in-network.js that is the player namespace, so pages reach the bridge on 127.0.0.1:25580.
// Only Node built-ins here.
//
// API (ES module):
//   firefoxUnavailable() -> string | null    why no Firefox test can run, or null
//   firefoxPath                               $FIREFOX, else /usr/bin/firefox-esr
//   launchFirefox(puppeteer, options = {}) -> Promise<Browser>
//       puppeteer: the caller's `import puppeteer from "puppeteer-core"`.
//       options are passed on to puppeteer.launch; options.prefs are Firefox preferences
//       added to the profile. A fresh profile in a temporary folder, removed on close.
import { accessSync, constants, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const firefoxPath = process.env.FIREFOX || "/usr/bin/firefox-esr";

export function firefoxUnavailable() {
  try {
    accessSync(firefoxPath, constants.X_OK);
    return null;
  } catch {
    return `no Firefox at ${firefoxPath} (apt-get install firefox-esr, or set FIREFOX)`;
  }
}

// What a test run needs and a player's Firefox would not do: no updates, no first-run pages, no
// reports, no connections of its own outside the test.
const quietPrefs = {
  "app.update.disabledForTesting": true,
  "browser.shell.checkDefaultBrowser": false,
  "browser.startup.homepage_override.mstone": "ignore",
  "datareporting.policy.dataSubmissionEnabled": false,
  "toolkit.telemetry.reportingpolicy.firstRun": false,
  "network.captive-portal-service.enabled": false,
  "network.connectivity-service.enabled": false,
  "browser.safebrowsing.update.enabled": false,
};

export async function launchFirefox(puppeteer, { prefs = {}, ...options } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "quayline-firefox-"));
  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: firefoxPath,
    headless: true,
    userDataDir: profile,
    extraPrefsFirefox: { ...quietPrefs, ...prefs },
    ...options,
  });
  browser.on("disconnected", () => rmSync(profile, { recursive: true, force: true, maxRetries: 10 }));
  return browser;
}
