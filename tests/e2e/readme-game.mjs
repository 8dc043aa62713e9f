// The README's snippet for playing through the kit, as a new website developer would use it: a
// fresh project, the README's install command run as written against an npm registry that this
// test sets up on loopback with the kit published in it (the package the release makes, installed
// by name; every other package comes from npm's own registry), its build.mjs, main.js and
// index.html as written (only the server's address is ours), built with its own command, then
// driven in headless Chromium through the real bridge to a game server of the newest version.
//
//   node tests/e2e/readme-game.mjs prepare DIR   makes the project in DIR (needs the npm registry
//                                                or its cache)
//   node tests/e2e/readme-game.mjs run DIR       in the player namespace (see tests/e2e/run)
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { gzipSync } from "node:zlib";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const repository = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const [command, dir] = process.argv.slice(2);
const site = resolve(dir);

// The section's code blocks in order: the install command, build.mjs, main.js, index.html.
function snippets() {
  const readme = readFileSync(join(repository, "web/client/README.md"), "utf8");
  const from = readme.indexOf("## Playing: the game library through the kit");
  const section = readme.slice(from, readme.indexOf("\n## ", from + 1));
  const blocks = [...section.matchAll(/```(\w+)\n([\s\S]*?)```/g)].map(([, language, text]) => ({ language, text }));
  if (blocks.length < 4) throw new Error(`the README's section has ${blocks.length} code blocks, not 4`);
  const [install, build, main, html] = blocks;
  return { install: install.text.trim(), build: build.text, main: main.text, html: html.text };
}

if (command === "prepare") {
  const { install, build, main, html } = snippets();
  mkdirSync(site, { recursive: true });
  execFileSync("npm", ["init", "-y"], { cwd: site, stdio: "ignore" });
  const packed = mkdtempSync(join(tmpdir(), "quayline-kit-"));
  const { startRegistry } = await import("../../web/testing/npm-registry.js");
  let registry;
  try {
    const name = execFileSync(
      "npm",
      ["pack", "--silent", "--pack-destination", packed, join(repository, "web/client")],
      {
        encoding: "utf8",
      },
    ).trim();
    registry = await startRegistry({ tarballs: [join(packed, name)] });
    if (!/^npm install quayline-client /.test(install))
      throw new Error(`the README installs the kit with "${install}"`);
    // Not execSync: the registry answers from this process, which must keep running meanwhile.
    const installer = spawn(install, {
      shell: true,
      cwd: site,
      stdio: "inherit",
      env: {
        ...process.env,
        npm_config_registry: registry.url,
        // Not npm's cache of an earlier run's kit, which has the same name and version; offline,
        // npm's cache answers for the rest (the registry drops what it cannot pass on).
        npm_config_prefer_online: "true",
        npm_config_fetch_retries: "0",
        npm_config_audit: "false",
        npm_config_fund: "false",
        npm_config_loglevel: "error",
      },
    });
    const status = await new Promise((resolve) => installer.on("exit", resolve));
    if (status !== 0) throw new Error(`"${install}" exited with status ${status}`);
  } finally {
    await registry?.close();
    rmSync(packed, { recursive: true, force: true });
  }
  writeFileSync(join(site, "build.mjs"), build);
  writeFileSync(join(site, "main.js"), main.replace('"mc.example.net"', '"play.quayline.test:25566"'));
  writeFileSync(join(site, "index.html"), html);
  execFileSync(process.execPath, ["build.mjs"], { cwd: site, stdio: "inherit" });
  const bundle = readFileSync(join(site, "dist/main.js"));
  console.log(
    `readme game page: dist/main.js ${(statSync(join(site, "dist/main.js")).size / 1024).toFixed(0)} KiB, ${(gzipSync(bundle, { level: 9 }).length / 1024).toFixed(0)} KiB gzipped`,
  );
} else if (command === "run") {
  const puppeteer = (await import("puppeteer-core")).default;
  const { createChecks, expect, skipUnlessReady, startInInternet } = await import("./page-harness.mjs");
  const { startBridge } = await import("../../web/testing/bridge.js");
  const { serveFolder } = await import("../../web/testing/static-server.js");
  const { launchChromium } = await import("../../web/testing/chromium.js");
  const network = skipUnlessReady("e2e README game snippet");
  const { check, results } = createChecks();
  const servers = await startInInternet(network, fileURLToPath(new URL("./game-servers.mjs", import.meta.url)));
  const bridge = await startBridge();
  const pages = await serveFolder({ root: site, port: 8080 });
  const browser = await launchChromium(puppeteer, { protocolTimeout: 60000 });
  try {
    await check("the README's game snippet pairs, logs in on the newest version and chats", async () => {
      const page = await browser.newPage();
      const errors = [];
      page.on("pageerror", (error) => errors.push(error.message));
      page.on("dialog", (dialog) => dialog.accept(bridge.code));
      await page.goto(`${pages.origin}/`);
      try {
        await page.waitForFunction(() => document.body.innerText.includes("<Steve> Hello from the browser"), {
          timeout: 30000,
          polling: 200,
        });
      } catch {
        throw new Error(
          `the page shows "${await page.evaluate(() => document.body.innerText)}"${errors.length ? `; errors: ${errors.join("; ")}` : ""}`,
        );
      }
      expect(errors.length === 0, errors.join("; "));
      return `"${(await page.evaluate(() => document.body.innerText)).trim().replace(/\n/g, " / ")}"`;
    });
  } finally {
    await browser.close();
    await pages.close();
    await bridge.stop();
    servers.kill("SIGTERM");
  }
  console.log(`e2e README game snippet: ${results.passed} passed, ${results.failed} failed`);
  process.exitCode = results.failed ? 1 : 0;
} else {
  console.error("usage: readme-game.mjs prepare|run DIR");
  process.exitCode = 2;
}
