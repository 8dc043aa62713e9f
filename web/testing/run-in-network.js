#!/usr/bin/env node
// Runs one command inside the player namespace of a fresh test network (see
// network.js), then deletes the network, also when the command fails or this
// process is interrupted. The command finds the network in currentNetwork().
//
//   node web/testing/run-in-network.js [--dns LINE]... -- COMMAND [ARGS...]
//
// --dns adds a dnsmasq configuration line (repeatable). Without root (or
// without ip/dnsmasq) the command still runs, in the current namespace, and
// networkSkipReason() tells its tests why they skip. Exits with the command's
// status.
import { spawn } from "node:child_process";
import { createTestNetwork, environmentKey, networkUnavailable, skipKey } from "./network.js";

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

const why = networkUnavailable();
let child;
if (why) {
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
