#!/usr/bin/env node
// Runs one command inside the player namespace of a fresh test network (see
// network.js), then deletes the network, also when the command fails or this
// process is interrupted. The command finds the network in currentNetwork().
//
//   node web/testing/run-in-network.js [--dns LINE]... -- COMMAND [ARGS...]
//
// --dns adds a dnsmasq configuration line (repeatable). A user who is not
// root runs it all as root of a user namespace of its own
// (scripts/test-namespace), where the kernel allows that. Without either (or
// without ip/dnsmasq) the command still runs, in the current namespace, and
// networkSkipReason() tells its tests why they skip. Exits with the command's
// status.
import { spawn, spawnSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createTestNetwork, environmentKey, networkUnavailable, skipKey } from "./network.js";

const namespaceRunner = join(dirname(fileURLToPath(import.meta.url)), "../../scripts/test-namespace");

const argv = process.argv.slice(2);
const dns = [];
while (argv.length && argv[0] !== "--") {
  const option = argv.shift();
  if (option === "--dns" && argv.length) dns.push(argv.shift());
  else {
    console.error(`run-in-network: unknown option ${option}`);
    process.exit(2);
  }
}
argv.shift();
if (!argv.length) {
  console.error("usage: run-in-network.js [--dns LINE]... -- COMMAND [ARGS...]");
  process.exit(2);
}

let why = networkUnavailable();
let child;
if (why && process.platform === "linux" && process.getuid() !== 0) {
  const check = spawnSync(namespaceRunner, ["--why-not"], { encoding: "utf8" });
  if (check.status === 0) {
    child = spawn(namespaceRunner, [process.execPath, ...process.argv.slice(1)], { stdio: "inherit" });
  } else {
    why = (check.stdout || "").trim() || why;
  }
}
if (child) {
  // Runs this script again, as root of its own namespaces.
} else if (why) {
  child = spawn(argv[0], argv.slice(1), {
    stdio: "inherit",
    env: { ...process.env, [skipKey]: `no test network: ${why}` },
  });
} else {
  const network = await createTestNetwork({ dns });
  const described = {
    player: network.player,
    internet: network.internet,
    publicV4: network.publicV4,
    publicV6: network.publicV6,
    nameserver: network.nameserver,
  };
  child = network.spawn(network.player, argv[0], argv.slice(1), {
    stdio: "inherit",
    env: { ...process.env, [environmentKey]: JSON.stringify(described) },
  });
}
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => child.kill(signal));
child.on("exit", (code, signal) => {
  process.exitCode = code ?? (signal ? 128 : 1);
  process.exit();
});
