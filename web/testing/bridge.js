// Starts the real quayline executable for a test and reads its pairing code
// from the banner. Only Node built-ins.
//
// API (ES module):
//   defaultExecutable                     $QUAYLINE_EXECUTABLE, else <repo>/build/release/quayline
//   startBridge({ executable, statePath, args = [], namespace }) -> Promise<bridge>
//       statePath: the pairing file (-state); default: a new temporary folder's p.json.
//       namespace: run it under `ip netns exec` there; default: the current namespace
//       (inside run-in-network.js that is the player namespace, where 127.0.0.1:25580
//       is private to the test run).
//       Resolves once the banner's "Pairing code:" line has been printed.
//       bridge.code        the six-digit pairing code
//       bridge.statePath   the pairing file
//       bridge.banner      stdout lines so far;  bridge.log: stderr lines so far
//       bridge.waitForLog(regexp, timeoutMs = 5000) -> Promise<line>
//       bridge.stop() -> Promise<void>    SIGTERM, then waits for the exit
//       bridge.process     the ChildProcess
//   Every bridge still running when the process exits is killed.
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const repository = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const defaultExecutable = process.env.QUAYLINE_EXECUTABLE || join(repository, "build/release/quayline");

const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

export async function startBridge({ executable = defaultExecutable, statePath, args = [], namespace } = {}) {
  statePath ??= join(mkdtempSync(join(tmpdir(), "quayline-bridge-")), "p.json");
  const command = [executable, "-state", statePath, ...args];
  const child = namespace
    ? spawn("ip", ["netns", "exec", namespace, ...command], { stdio: ["ignore", "pipe", "pipe"] })
    : spawn(command[0], command.slice(1), { stdio: ["ignore", "pipe", "pipe"] });
  running.add(child);
  const exited = new Promise((done) => child.on("exit", () => {
    running.delete(child);
    done();
  }));

  const bridge = { process: child, statePath, banner: [], log: [], code: undefined };
  const logWaiters = new Set();
  createInterface({ input: child.stderr }).on("line", (line) => {
    bridge.log.push(line);
    for (const waiter of logWaiters) waiter(line);
  });
  bridge.waitForLog = (pattern, timeoutMs = 5000) => new Promise((done, fail) => {
    const found = bridge.log.find((line) => pattern.test(line));
    if (found) return done(found);
    const timer = setTimeout(() => {
      logWaiters.delete(waiter);
      fail(new Error(`bridge logged no line matching ${pattern} in ${timeoutMs} ms; log:\n${bridge.log.join("\n")}`));
    }, timeoutMs);
    const waiter = (line) => {
      if (!pattern.test(line)) return;
      clearTimeout(timer);
      logWaiters.delete(waiter);
      done(line);
    };
    logWaiters.add(waiter);
  });
  bridge.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await exited;
  };

  await new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`no pairing code within 10 s:\n${bridge.banner.join("\n")}\n${bridge.log.join("\n")}`)), 10000);
    createInterface({ input: child.stdout }).on("line", (line) => {
      bridge.banner.push(line);
      const match = /^Pairing code: (\d{6})\b/.exec(line);
      if (match) {
        bridge.code = match[1];
        clearTimeout(timer);
        done();
      }
    });
    child.on("error", (error) => {
      clearTimeout(timer);
      fail(error);
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`quayline exited with status ${code} before its banner:\n${bridge.log.join("\n")}`));
    });
  });
  return bridge;
}
