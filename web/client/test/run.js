#!/usr/bin/env node
// npm test: runs each test file with Node's test runner in a test network of
// its own (web/testing/run-in-network.js), so that every file has its own
// 127.0.0.1:25580, as many files at once as there are cores. Without root the
// files still run and their network tests skip, saying why.
import { spawn } from "node:child_process";
import { readdirSync } from "node:fs";
import { availableParallelism } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { accountServiceDns } from "../../testing/account-services.js";

const here = dirname(fileURLToPath(import.meta.url));
const runInNetwork = join(here, "../../testing/run-in-network.js");
// The test zone: names the tests resolve through the bridge.
const dns = [
  "host-record=game.quayline.test,1.2.3.4,2a00::4",
  "host-record=private.quayline.test,192.168.1.7",
  ...accountServiceDns,
];
const files = readdirSync(here)
  .filter((name) => name.endsWith(".test.js"))
  .sort();
const only = process.argv.slice(2);
const fileTimeoutSeconds = 120;

function run(file) {
  return new Promise((resolve) => {
    const args = [
      runInNetwork,
      ...dns.flatMap((line) => ["--dns", line]),
      "--",
      process.execPath,
      "--test",
      "--test-reporter=tap",
      join(here, file),
    ];
    const child = spawn(process.execPath, args, { cwd: join(here, ".."), stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (chunk) => {
      output += chunk;
    });
    child.stderr.on("data", (chunk) => {
      output += chunk;
    });
    // A file that hangs is stopped (its network is deleted on the way out) and fails.
    const timer = setTimeout(() => {
      output += `\n# ${file} ran for more than ${fileTimeoutSeconds} s: stopped\n`;
      child.kill("SIGTERM");
    }, fileTimeoutSeconds * 1000);
    child.on("exit", (status) => {
      clearTimeout(timer);
      resolve({ file, status, output });
    });
  });
}

// As many files at once as there are cores for them: more, and on a small
// machine the browsers and game servers of one file starve the time limits of
// the others.
const started = Date.now();
const queue = files.filter((file) => !only.length || only.includes(file));
const results = [];
await Promise.all(
  Array.from({ length: Math.min(availableParallelism(), queue.length) }, async () => {
    while (queue.length) results.push(await run(queue.shift()));
  }),
);
results.sort((a, b) => a.file.localeCompare(b.file));
const totals = { pass: 0, fail: 0, skipped: 0 };
for (const { file, status, output } of results) {
  console.log(`# ${file}`);
  process.stdout.write(output);
  for (const key of ["pass", "fail"]) {
    const match = new RegExp(`^# ${key} (\\d+)$`, "m").exec(output);
    totals[key] += match ? Number(match[1]) : 0;
  }
  // Skipped tests and skipped suites (whose tests never ran) alike.
  totals.skipped += (output.match(/^\s*ok \d+ - .* # SKIP/gm) ?? []).length;
  if (status !== 0 && !/^# fail [1-9]/m.test(output)) totals.fail += 1; // a file that died
}
console.log(
  `web/client: ${totals.pass} passed, ${totals.fail} failed, ${totals.skipped} skipped in ${((Date.now() - started) / 1000).toFixed(1)} s`,
);
process.exitCode = results.every(({ status }) => status === 0) ? 0 : 1;
