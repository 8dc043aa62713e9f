// Bridge.watch() on mock timers: how often it polls while the bridge is not
// ready and once it is, and which changes it reports.
import assert from "node:assert/strict";
import { setImmediate } from "node:timers/promises";
import { test } from "node:test";
import { Bridge } from "../lib/bridge.js";
import { fakeFetch, json, memoryStorage, unreachable } from "./fakes.js";

// A bridge whose answer the test sets, with the mock times of its polls.
function watched(t) {
  try {
    t.mock.timers.enable({ apis: ["setTimeout"] });
  } catch {
    // Node 18 takes the list of timers itself, where later Nodes take options, and its mock
    // clearTimeout of a timer that is not pending (undefined, or one that already ran) drops
    // another one: only pending timers are cleared here, as real timers behave.
    t.mock.timers.enable(["setTimeout"]);
    const pending = new Set();
    const set = globalThis.setTimeout;
    const clear = globalThis.clearTimeout;
    t.mock.method(globalThis, "setTimeout", (callback, ms) => {
      const timer = set(() => {
        pending.delete(timer);
        callback();
      }, ms);
      pending.add(timer);
      return timer;
    });
    t.mock.method(globalThis, "clearTimeout", (timer) => pending.delete(timer) && clear(timer));
  }
  let now = 0;
  // The watcher times "a poll ran a moment ago" by performance.now(): the same mock clock.
  t.mock.method(performance, "now", () => now);
  const polls = [];
  const answer = { running: false };
  const { fetch } = fakeFetch({
    "/health": (_url, init) => {
      if (init.mode !== "no-cors") polls.push(now);
      return answer.running ? json(200, { loopback: true, protocol: "quayline-v3" }) : unreachable();
    },
  });
  const bridge = new Bridge({ fetch, storage: memoryStorage(), timeoutMs: 100 });
  const states = [];
  bridge.addEventListener("change", (event) => states.push(event.status.state));
  const settle = async () => {
    for (let i = 0; i < 20; i++) await setImmediate();
  };
  const advance = async (ms) => {
    for (let step = 0; step < ms; step += 100) {
      now += 100;
      t.mock.timers.tick(100);
      await settle();
    }
  };
  return { bridge, polls, states, answer, advance, settle };
}

test("while not ready the polls back off to maxIntervalMs, and come every intervalMs once ready", async (t) => {
  const { bridge, polls, states, answer, advance, settle } = watched(t);
  const stop = bridge.watch({ intervalMs: 1000, maxIntervalMs: 4000 });
  await settle();
  await advance(11000);
  assert.deepEqual(polls, [0, 1000, 3000, 7000, 11000]);
  answer.running = true;
  await advance(4000);
  assert.deepEqual(polls.slice(5), [15000]);
  await advance(2000);
  assert.deepEqual(polls.slice(5), [15000, 16000, 17000]);
  assert.deepEqual(states, ["not_running", "ready"]);
  stop();
  await advance(5000);
  assert.equal(polls.length, 8, "no poll after stop");
});

test("maxIntervalMs defaults to three times intervalMs", async (t) => {
  const { bridge, polls, advance, settle } = watched(t);
  const stop = bridge.watch({ intervalMs: 1000 });
  await settle();
  await advance(12000);
  assert.deepEqual(polls, [0, 1000, 3000, 6000, 9000, 12000]);
  stop();
});

test("pairing wakes a backed-off watcher at once and starts its back-off over", async (t) => {
  const { bridge, polls, advance, settle } = watched(t);
  const controller = new AbortController();
  bridge.watch({ intervalMs: 1000, maxIntervalMs: 8000, signal: controller.signal });
  await settle();
  await advance(7000);
  assert.deepEqual(polls, [0, 1000, 3000, 7000]);
  await advance(1000);
  bridge.forget();
  await advance(100);
  assert.deepEqual(polls.slice(4), [8100], "at the next tick, not at 15000");
  await advance(1000);
  assert.deepEqual(polls.slice(4), [8100, 9100], "the back-off starts over");
  controller.abort();
  await advance(10000);
  assert.equal(polls.length, 6, "no poll after the signal aborted");
});
