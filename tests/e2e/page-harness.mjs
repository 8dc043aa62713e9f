// What the page scenarios of tests/e2e share (versions.mjs, hostile.mjs, readme-game.mjs; e2e.mjs
// takes waitForLog): checks printed one per line, waiting for the example page's log, game servers
// started in the internet namespace, the bridge, the pages on http://localhost:8080 and headless
// Chromium with a paired profile. Runs inside the player namespace of
// web/testing/run-in-network.js; skips, saying why, outside one or without Chromium.
import puppeteer from "puppeteer-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { createInterface } from "node:readline";
import { join } from "node:path";
import { currentNetwork, networkSkipReason } from "../../web/testing/network.js";
import { startBridge } from "../../web/testing/bridge.js";
import { serveFolder } from "../../web/testing/static-server.js";
import { chromiumUnavailable, launchChromium } from "../../web/testing/chromium.js";

export function skipUnlessReady(name) {
  const network = currentNetwork();
  const reason = network ? chromiumUnavailable() : networkSkipReason();
  if (reason) {
    console.log(`${name}: skipped: ${reason}`);
    process.exit(0);
  }
  return network;
}

// check(name, body) runs one check and prints its line, counting it in results. label() names
// where the checks run (e2e.mjs: the browser), printed in brackets before each name.
export function createChecks({ label } = {}) {
  const results = { passed: 0, failed: 0 };
  async function check(name, body) {
    const title = label ? `[${label()}] ${name}` : name;
    try {
      const detail = await body();
      results.passed++;
      console.log(`ok   ${title}${detail ? `: ${detail}` : ""}`);
    } catch (err) {
      results.failed++;
      console.log(`FAIL ${title}: ${err.message}`);
    }
  }
  return { check, results };
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// Waits until the example page's log (#log) shows `text`.
export function waitForLog(page, text, { timeout, polling }) {
  return page.waitForFunction((t) => document.querySelector("#log").innerText.includes(t), { timeout, polling }, text);
}

// A script in the internet namespace that prints "ready" once it listens.
export function startInInternet(network, script, args = [], { env = process.env } = {}) {
  const child = network.spawnIn(network.internet, process.execPath, [script, ...args], {
    stdio: ["ignore", "pipe", "inherit"],
    env,
  });
  process.on("exit", () => child.kill("SIGKILL"));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${script} did not start within 15 s`)), 15000);
    createInterface({ input: child.stdout }).on("line", (line) => {
      if (line === "ready") {
        clearTimeout(timer);
        resolve(child);
      }
    });
    child.on("exit", (code) => reject(new Error(`${script} exited with status ${code}`)));
  });
}

// The bridge, the folder served on http://localhost:8080 and Chromium with the site paired (the
// token put where the kit keeps it). close() ends them all.
export async function startSession(pagesDir) {
  const bridge = await startBridge();
  const pages = await serveFolder({ root: pagesDir, port: 8080 });
  const profile = mkdtempSync(join(tmpdir(), "quayline-e2e-chromium-"));
  const browser = await launchChromium(puppeteer, { protocolTimeout: 60000, userDataDir: profile });
  const response = await fetch("http://127.0.0.1:25580/pair", {
    method: "POST",
    headers: { Origin: pages.origin, "Content-Type": "application/json" },
    body: JSON.stringify({ code: bridge.code }),
  });
  const { token } = await response.json();
  expect(typeof token === "string", `pairing answered ${response.status}`);
  const setup = await browser.newPage();
  await setup.goto(`${pages.origin}/`);
  await setup.evaluate((value) => localStorage.setItem("quaylineToken", value), token);
  await setup.close();
  return {
    bridge,
    pages,
    browser,
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true, maxRetries: 10 });
      await pages.close();
      await bridge.stop();
    },
  };
}

// Long tasks (over 50 ms) the page ran, as Chromium reports them, from the moment this is called.
export async function watchLongTasks(page) {
  await page.evaluate(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.longTasks.push(Math.round(entry.duration));
    }).observe({ type: "longtask" });
  });
  return () => page.evaluate(() => window.longTasks);
}
