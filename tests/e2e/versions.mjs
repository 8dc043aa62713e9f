// The chat example on the newest game version the game library supports and on the examples'
// older one: logs in through the bridge, sends a line and sees its echo, and times the join (from
// the Join button to the server's welcome). An online-mode server ends with the kit's own hint.
//
//   node tests/e2e/versions.mjs PAGES_DIR     (in the player namespace, see tests/e2e/run)
import { fileURLToPath } from "node:url";
import { resolve } from "node:path";
import { createChecks, expect, skipUnlessReady, startInInternet, startSession, waitForLog } from "./page-harness.mjs";
import { servers } from "./game-servers.mjs";

const network = skipUnlessReady("e2e versions");
const pagesDir = resolve(process.argv[2]);
const { check, results } = createChecks();
const started = Date.now();
const gameServers = await startInInternet(network, fileURLToPath(new URL("./game-servers.mjs", import.meta.url)));
const session = await startSession(pagesDir);
const logText = (page) => page.$eval("#log", (log) => log.innerText);

async function join(server, name) {
  const page = await session.browser.newPage();
  await page.goto(
    `${session.pages.origin}/chat/?server=play.quayline.test:${server.port}&name=${name}&version=${server.version}`,
  );
  await page.waitForFunction(() => !document.querySelector("#connect").disabled, { timeout: 10000, polling: 100 });
  const clicked = Date.now();
  await page.click("#connect");
  return { page, clicked };
}

try {
  for (const server of [servers.newest, servers.one]) {
    await check(`chat on game version ${server.version}: logs in, sends a line and sees its echo`, async () => {
      const { page, clicked } = await join(server, "Tester");
      try {
        await waitForLog(page, "Tester joined the game", { timeout: 20000, polling: 50 });
        const joinMs = Date.now() - clicked;
        await page.type("#say input", `hello on ${server.version}`);
        await page.click("#say button");
        await waitForLog(page, `<Tester> hello on ${server.version}`, { timeout: 10000, polling: 100 });
        expect(!(await logText(page)).includes("Connection problem"), await logText(page));
        return `joined in ${joinMs} ms`;
      } finally {
        await page.close();
      }
    });
  }

  await check("an online-mode server ends the game with the kit's hint", async () => {
    const { page } = await join(servers.online, "Tester");
    try {
      await waitForLog(page, "Left the server.", { timeout: 20000, polling: 100 });
      const text = await logText(page);
      expect(text.includes("This server is in online mode"), text);
      return 'shows "This server is in online mode…"';
    } finally {
      await page.close();
    }
  });
} finally {
  await session.close();
  gameServers.kill("SIGTERM");
}
console.log(
  `e2e versions: ${((Date.now() - started) / 1000).toFixed(1)} s, ${results.passed} passed, ${results.failed} failed`,
);
process.exitCode = results.failed ? 1 : 0;
