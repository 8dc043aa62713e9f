// A child process that a test starts and waits on: run in a network namespace
// when one is given (under `ip netns exec`), killed when this process exits,
// with the lines of its output kept and awaitable. Only Node built-ins.
//
// API (ES module):
//   startChild(command, { namespace, stderr = "pipe", env }) -> child
//       command: [program, ...args]; stdin is ignored, stdout piped, stderr "pipe" or "inherit";
//       env: its environment (default: this process's).
//       child.process        the ChildProcess
//       child.exited         Promise<exit code>
//       child.lines(stream, parse = (line) => line) -> lines
//           lines.seen       every line so far, as parse made it (a line it makes undefined is dropped)
//           lines.waitFor(matches, timeoutMs, timedOut, endedFirst?) -> Promise<line>
//               the first line so far or to come that matches(line) holds for. Rejects with
//               timedOut() after timeoutMs; with endedFirst given, also with endedFirst(code)
//               once the child exits, or with the error when it cannot be started.
//       child.stop() -> Promise<void>    SIGTERM unless it has ended, then waits for the exit
//       child.release()                  it no longer keeps this process alive
//   Every child still running when the process exits is killed.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

export function startChild(command, { namespace, stderr = "pipe", env } = {}) {
  const stdio = ["ignore", "pipe", stderr];
  const child = namespace
    ? spawn("ip", ["netns", "exec", namespace, ...command], { stdio, env })
    : spawn(command[0], command.slice(1), { stdio, env });
  running.add(child);
  const exited = new Promise((done) =>
    child.on("exit", (code) => {
      running.delete(child);
      done(code);
    }),
  );
  const failed = new Promise((done) => child.on("error", done));

  return {
    process: child,
    exited,
    lines(input, parse = (line) => line) {
      const seen = [];
      const waiters = new Set();
      createInterface({ input }).on("line", (text) => {
        const line = parse(text);
        if (line === undefined) return;
        seen.push(line);
        for (const waiter of waiters) waiter(line);
      });
      const waitFor = (matches, timeoutMs, timedOut, endedFirst) =>
        new Promise((done, fail) => {
          const found = seen.find(matches);
          if (found !== undefined) return done(found);
          const finish = (settle, value) => {
            clearTimeout(timer);
            waiters.delete(waiter);
            settle(value);
          };
          const timer = setTimeout(() => finish(fail, timedOut()), timeoutMs);
          const waiter = (line) => {
            if (matches(line)) finish(done, line);
          };
          waiters.add(waiter);
          if (endedFirst) {
            exited.then((code) => finish(fail, endedFirst(code)));
            failed.then((error) => finish(fail, error));
          }
        });
      return { seen, waitFor };
    },
    async stop() {
      child.ref(); // release() unrefs it; waiting for the exit must keep the process alive
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      await exited;
    },
    release() {
      child.unref();
      child.stdout.unref();
      child.stderr?.unref();
    },
  };
}
