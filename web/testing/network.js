// Test networks for the bridge: a "player" network namespace, where the bridge
// (and a browser, and the test process itself) run, and an "internet" one that
// holds the game servers' public addresses and a DNS server.
//
//   player    lo, veth 192.168.77.2/24 + fd77::2/64, default routes via .1 / ::1
//             /etc/netns/<player>/resolv.conf -> nameserver 192.168.77.1
//   internet  lo, veth 192.168.77.1/24 + fd77::1/64, its lo holding the
//             public stand-ins 1.2.3.4, 1.2.3.5, 2a00::4, 2a00::5 (more with
//             addPublicAddress), dnsmasq on 192.168.77.1:53
//             /etc/netns/<internet>/resolv.conf -> nameserver 192.168.77.1 (a game
//             server there finds the stand-in services by name, as a real one would)
//
// Game server addresses are never inside an on-link prefix of the player
// namespace, so they stay valid when the bridge refuses its own networks.
// Nothing here reaches a host outside the machine. Only Node built-ins.
//
// API (ES module):
//   networkUnavailable() -> string | null
//       Why namespaces cannot be made by this process (not root, no `ip`), or null.
//   createTestNetwork({ dns = [] }) -> Promise<network>
//       dns: extra dnsmasq configuration lines, e.g. "host-record=game.quayline.test,1.2.3.4".
//       The zone quayline.test is always local: its unknown names are NXDOMAIN.
//       network.player, network.internet      namespace names (unique per process)
//       network.publicV4, network.publicV6    the public stand-in addresses (arrays)
//       network.nameserver                    "192.168.77.1"
//       network.addPublicAddress(address)     one more address in the internet namespace
//       network.spawn(namespace, command, args, options)   child_process.spawn inside it
//       network.close()                       stops dnsmasq and spawned children, deletes both
//                                             namespaces; also runs on process exit and on
//                                             SIGINT/SIGTERM, so nothing is left behind
//   currentNetwork() -> network description | null
//       Inside a command started by run-in-network.js: { player, internet, publicV4,
//       publicV6, nameserver } of the network it runs in, spawnIn(namespace, command,
//       args, options) and addPublicAddress(address).
//   networkSkipReason() -> string
//       For a test that needs currentNetwork() and finds none: the reason to print.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync, mkdtempSync } from "node:fs";
import { constants, tmpdir } from "node:os";
import { join } from "node:path";

export const playerAddress = "192.168.77.2";
export const gatewayAddress = "192.168.77.1";
const publicV4 = ["1.2.3.4", "1.2.3.5"];
const publicV6 = ["2a00::4", "2a00::5"];
const environmentKey = "QUAYLINE_TEST_NETWORK";
const skipKey = "QUAYLINE_TEST_NETWORK_SKIP";

export function networkUnavailable() {
  if (process.platform !== "linux") return "network namespaces exist on Linux only";
  if (process.getuid() !== 0)
    return "making network namespaces needs root (run-in-network.js gives it through a user namespace where the kernel allows that)";
  try {
    execFileSync("ip", ["-V"], { stdio: "ignore" });
  } catch {
    return "the ip command (iproute2) is missing";
  }
  try {
    execFileSync("dnsmasq", ["--version"], { stdio: "ignore" });
  } catch {
    return "dnsmasq is missing";
  }
  return null;
}

let counter = 0;
const open = new Set();
let exitHooked = false;

function hookExit() {
  if (exitHooked) return;
  exitHooked = true;
  process.on("exit", () => {
    for (const network of open) network.close();
  });
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
    process.on(signal, () => {
      for (const network of open) network.close();
      process.exit(128 + constants.signals[signal]);
    });
  }
}

function ip(...args) {
  execFileSync("ip", args, { stdio: ["ignore", "ignore", "pipe"] });
}

function addPublicAddress(internet, address) {
  if (address.includes(":")) ip("-n", internet, "addr", "add", `${address}/128`, "dev", "lo", "nodad");
  else ip("-n", internet, "addr", "add", `${address}/32`, "dev", "lo");
}

function spawnIn(namespace, command, args = [], options = {}) {
  return spawn("ip", ["netns", "exec", namespace, command, ...args], options);
}

export async function createTestNetwork({ dns = [] } = {}) {
  const why = networkUnavailable();
  if (why) throw new Error(`cannot make a test network: ${why}`);
  // Interface names are at most 15 bytes; namespace names are free.
  const id = `${process.pid.toString(36)}${(counter++).toString(36)}`;
  const player = `quayline-player-${id}`;
  const internet = `quayline-internet-${id}`;
  const children = new Set();
  const folder = mkdtempSync(join(tmpdir(), "quayline-net-"));
  // `ip netns exec` puts /etc/netns/<namespace>/resolv.conf in place of /etc/resolv.conf.
  const resolvFolders = [player, internet].map((namespace) => `/etc/netns/${namespace}`);
  let closed = false;

  const network = {
    player,
    internet,
    publicV4: [...publicV4],
    publicV6: [...publicV6],
    nameserver: gatewayAddress,
    addPublicAddress(address) {
      addPublicAddress(internet, address);
      (address.includes(":") ? network.publicV6 : network.publicV4).push(address);
    },
    spawn(namespace, command, args, options) {
      const child = spawnIn(namespace, command, args, options);
      children.add(child);
      child.on("exit", () => children.delete(child));
      return child;
    },
    close() {
      if (closed) return;
      closed = true;
      open.delete(network);
      for (const child of children) {
        try {
          child.kill("SIGKILL");
        } catch {
          /* already gone */
        }
      }
      for (const namespace of [player, internet]) {
        try {
          ip("netns", "delete", namespace);
        } catch {
          /* never made */
        }
      }
      for (const resolvFolder of resolvFolders) rmSync(resolvFolder, { recursive: true, force: true });
      rmSync(folder, { recursive: true, force: true });
    },
  };
  open.add(network);
  hookExit();

  try {
    ip("netns", "add", player);
    ip("netns", "add", internet);
    ip("link", "add", `qp${id}`, "type", "veth", "peer", "name", `qi${id}`);
    ip("link", "set", `qp${id}`, "netns", player);
    ip("link", "set", `qi${id}`, "netns", internet);
    for (const [namespace, link, v4, v6] of [
      [player, `qp${id}`, `${playerAddress}/24`, "fd77::2/64"],
      [internet, `qi${id}`, `${gatewayAddress}/24`, "fd77::1/64"],
    ]) {
      ip("-n", namespace, "link", "set", "lo", "up");
      ip("-n", namespace, "addr", "add", v4, "dev", link);
      ip("-n", namespace, "addr", "add", v6, "dev", link, "nodad");
      ip("-n", namespace, "link", "set", link, "up");
    }
    ip("-n", player, "route", "add", "default", "via", gatewayAddress);
    ip("-n", player, "-6", "route", "add", "default", "via", "fd77::1");
    for (const address of [...publicV4, ...publicV6]) addPublicAddress(internet, address);

    for (const resolvFolder of resolvFolders) {
      mkdirSync(resolvFolder, { recursive: true });
      writeFileSync(join(resolvFolder, "resolv.conf"), `nameserver ${gatewayAddress}\n`);
    }
    const conf = join(folder, "dnsmasq.conf");
    writeFileSync(conf, ["no-resolv", "no-hosts", "local=/quayline.test/", ...dns, ""].join("\n"));
    await startDnsmasq(network, conf, folder);
  } catch (error) {
    network.close();
    throw error;
  }
  return network;
}

async function startDnsmasq(network, conf, folder) {
  const child = network.spawn(
    network.internet,
    "dnsmasq",
    [
      // --no-daemon: in the foreground, and it keeps its user and groups (a root of a user
      // namespace may not set its groups).
      "--no-daemon",
      "--log-facility=-",
      `--conf-file=${conf}`,
      `--listen-address=${gatewayAddress}`,
      "--bind-interfaces",
      "--port=53",
      `--pid-file=${join(folder, "dnsmasq.pid")}`,
    ],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  // dnsmasq says "started" once its sockets are bound.
  await new Promise((resolve, reject) => {
    let output = "";
    const timer = setTimeout(() => reject(new Error(`dnsmasq did not start: ${output.trim()}`)), 5000);
    child.stderr.on("data", (chunk) => {
      output += chunk;
      if (/started/.test(output)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on("exit", () => {
      clearTimeout(timer);
      reject(new Error(`dnsmasq ended: ${output.trim()}`));
    });
  });
  child.stderr.resume();
}

export function currentNetwork() {
  const text = process.env[environmentKey];
  if (!text) return null;
  const described = JSON.parse(text);
  return {
    ...described,
    spawnIn,
    addPublicAddress: (address) => addPublicAddress(described.internet, address),
  };
}

export function networkSkipReason() {
  return process.env[skipKey] || "no test network: run this file through web/testing/run-in-network.js";
}

export { environmentKey, skipKey };
