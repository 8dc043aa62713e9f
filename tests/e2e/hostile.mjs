// The example pages against hostile game servers (hostile-servers.mjs), in headless Chromium:
// each case must leave the page responsive (no long task over a bound, measured by the page's own
// PerformanceObserver), its JavaScript heap within a bound, and show the server's text as text
// (cut to the renderer's limits) or a plain error.
//
//   node tests/e2e/hostile.mjs PAGES_DIR     (in the player namespace, see tests/e2e/run)
import { fileURLToPath } from "node:url";
import { resolve } from "node:path";
import {
  createChecks,
  expect,
  skipUnlessReady,
  startInInternet,
  startSession,
  waitForLog,
  watchLongTasks,
} from "./page-harness.mjs";
import { chatCases, chatVersion, statusCases } from "./hostile-servers.mjs";

const network = skipUnlessReady("e2e hostile");
const pagesDir = resolve(process.argv[2]);
const { check, results } = createChecks();
const started = Date.now();
// Bounds for one server message's work and for the page's heap. Without the limits, the cases
// took from 3 s to over 40 s in one task and from 0.6 to 2.5 GiB. A case may set a tighter
// bound (taskMs) where the page's work is only the renderer's.
const longestTaskMs = 5000;
const heapBytes = 256 << 20;
const renderedChars = 4097;

const servers = await startInInternet(network, fileURLToPath(new URL("./hostile-servers.mjs", import.meta.url)));
const session = await startSession(pagesDir);
const heapUsed = async (page) => (await page.metrics()).JSHeapUsedSize;

async function withinBounds(page, longTasks, taskMs = longestTaskMs) {
  const tasks = await longTasks();
  const heap = await heapUsed(page);
  expect(Math.max(0, ...tasks) <= taskMs, `long tasks of ${tasks.join(", ")} ms`);
  expect(heap <= heapBytes, `heap ${(heap / 2 ** 20).toFixed(0)} MiB`);
  return `longest task ${Math.max(0, ...tasks)} ms, heap ${(heap / 2 ** 20).toFixed(0)} MiB`;
}

try {
  const list = await session.browser.newPage();
  const addresses = Object.values(statusCases).map(({ port }) => `play.quayline.test:${port}`);
  await list.goto(`${session.pages.origin}/server-list/?servers=${addresses.join(",")}`);
  await list.waitForFunction(() => !document.querySelector("#refresh").disabled, { timeout: 10000, polling: 100 });
  const listTasks = await watchLongTasks(list);
  await list.click("#refresh");
  let settled = false;
  try {
    await list.waitForFunction(
      () => [...document.querySelectorAll(".server")].every((entry) => entry.dataset.state !== "pinging"),
      { timeout: 40000, polling: 500 },
    );
    settled = true;
  } catch {
    // A list still pinging is reported below with the entries as they stand.
  }
  await new Promise((resolve) => setTimeout(resolve, 2000)); // obfuscated text redrawing meanwhile
  const entries = await list.$$eval(".server", (elements) =>
    elements.map((element) => ({
      name: element.querySelector(".name").textContent,
      state: element.dataset.state,
      error: element.dataset.error,
      motd: element.querySelector(".motd").textContent,
      elements: [...element.querySelector(".motd").querySelectorAll("*")].filter(
        (node) => !["SPAN", "BR"].includes(node.tagName),
      ).length,
    })),
  );
  for (const [name, { port, shows }] of Object.entries(statusCases)) {
    await check(`server list, ${name}`, async () => {
      const entry = entries.find((candidate) => candidate.name.endsWith(`:${port}`));
      expect(entry && entry.state !== "pinging", `still pinging after 40 s: "${entry?.motd.slice(0, 80)}"`);
      expect(entry.elements === 0, "the MOTD holds elements other than spans");
      expect(entry.motd.length <= renderedChars + 40, `${entry.motd.length} characters shown`);
      if (shows === "error") {
        expect(entry.state === "failed" || entry.motd.endsWith("…"), `"${entry.motd.slice(0, 80)}"`);
        // A server that answers out of protocol is up: not told "it may be offline".
        if (entry.state === "failed")
          expect(entry.error === "invalid_status_answer", `failed with ${entry.error}: "${entry.motd}"`);
      } else if (shows !== "obfuscated") expect(entry.motd.includes(shows), `"${entry.motd.slice(0, 80)}"`);
      return `${entry.state}: "${entry.motd.slice(0, 60)}${entry.motd.length > 60 ? "…" : ""}"`;
    });
  }
  await check("server list: obfuscated text changes while on screen, and only within its budget", async () => {
    const selector = `.server:nth-child(${Object.keys(statusCases).indexOf("an obfuscated MOTD") + 1}) .motd`;
    await list.$eval(selector, (motd) => motd.scrollIntoView());
    const before = await list.$eval(selector, (motd) => motd.textContent);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const after = await list.$eval(selector, (motd) => motd.textContent);
    expect(
      after !== before && after.length === before.length,
      `"${after.slice(0, 40)}" after "${before.slice(0, 40)}"`,
    );
    const changed = [...after].filter((c) => c !== "o" && c !== "…").length;
    expect(changed > 0 && changed <= 2048, `${changed} characters redrawn`);
    return `${changed} of ${after.length} characters redrawn`;
  });
  await check("server list: responsive and within its heap through every case", async () => {
    expect(settled, "the list did not settle");
    expect((await list.evaluate(() => window.injected)) === undefined, "markup from a server ran");
    return withinBounds(list, listTasks);
  });
  await list.close();

  for (const [name, { port, shows, taskMs }] of Object.entries(chatCases)) {
    await check(`chat, ${name}`, async () => {
      const page = await session.browser.newPage();
      try {
        await page.goto(
          `${session.pages.origin}/chat/?server=play.quayline.test:${port}&name=Tester&version=${chatVersion}`,
        );
        await page.waitForFunction(() => !document.querySelector("#connect").disabled, {
          timeout: 10000,
          polling: 100,
        });
        await page.click("#connect");
        await waitForLog(page, "welcome to the hostile server", { timeout: 20000, polling: 100 });
        await page.waitForFunction(() => !document.querySelector("#say input").disabled, {
          timeout: 10000,
          polling: 100,
        });
        const tasks = await watchLongTasks(page);
        await page.type("#say input", "go");
        await page.click("#say button");
        try {
          await waitForLog(page, shows, { timeout: 120000, polling: 500 });
        } catch {
          throw new Error(
            `no "${shows}" within 120 s; the log ends "${(await page.$eval("#log", (log) => log.innerText)).slice(-200)}"`,
          );
        }
        const log = await page.$eval("#log", (element) => ({
          lines: element.childElementCount,
          longest: Math.max(...[...element.children].map((line) => line.textContent.length)),
          text: element.innerText,
        }));
        expect(log.lines <= 500, `${log.lines} lines in the log`);
        expect(log.longest <= renderedChars + 40, `a line of ${log.longest} characters`);
        expect(!/is not a function/.test(log.text), "the page shows a script error");
        return `${await withinBounds(page, tasks, taskMs)}, ${log.lines} lines, ends "${log.text.trim().split("\n").at(-2)?.slice(0, 60)}"`;
      } finally {
        await page.close();
      }
    });
  }
} finally {
  await session.close();
  servers.kill("SIGTERM");
}
console.log(
  `e2e hostile: ${((Date.now() - started) / 1000).toFixed(1)} s, ${results.passed} passed, ${results.failed} failed`,
);
process.exitCode = results.failed ? 1 : 0;
