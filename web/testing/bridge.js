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
//   Every bridge still running when the process exits is killed (child.js); none
//   keeps the process alive.
import { existsSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startChild } from "./child.js";

const repository = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const defaultExecutable = process.env.QUAYLINE_EXECUTABLE || join(repository, "build/release/quayline");

const pairingCodeLine = /^Pairing code: (\d{6})\b/;

export async function startBridge({ executable = defaultExecutable, statePath, args = [], namespace } = {}) {
  if (!existsSync(executable)) {
    throw new Error(
      `no quayline executable at ${executable}: build it (cmake --build build/release --target quayline) or set QUAYLINE_EXECUTABLE`,
    );
  }
  statePath ??= join(mkdtempSync(join(tmpdir(), "quayline-bridge-")), "p.json");
  const child = startChild([executable, "-state", statePath, ...args], { namespace });
  const banner = child.lines(child.process.stdout);
  const log = child.lines(child.process.stderr);

  const bridge = { process: child.process, statePath, banner: banner.seen, log: log.seen, code: undefined };
  bridge.waitForLog = (pattern, timeoutMs = 5000) =>
    log.waitFor(
      (line) => pattern.test(line),
      timeoutMs,
      () => new Error(`bridge logged no line matching ${pattern} in ${timeoutMs} ms; log:\n${bridge.log.join("\n")}`),
    );
  bridge.stop = child.stop;

  const codeLine = await banner.waitFor(
    (line) => pairingCodeLine.test(line),
    10000,
    () => new Error(`no pairing code within 10 s:\n${bridge.banner.join("\n")}\n${bridge.log.join("\n")}`),
    (code) => new Error(`quayline exited with status ${code} before its banner:\n${bridge.log.join("\n")}`),
  );
  bridge.code = pairingCodeLine.exec(codeLine)[1];
  // A test that forgets to stop it must not keep its process alive.
  child.release();
  return bridge;
}
