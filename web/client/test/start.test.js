// start(): the link it opens, the back-off until the bridge answers, and the
// two ways it gives up, through a stand-in fetch and a stand-in window. The
// browser tests (browser-states.js) open the link in Chromium and Firefox.
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { Bridge } from "../lib/bridge.js";
import { startBridge } from "../lib/start.js";
import { fakeFetch, json, unreachable } from "./fakes.js";

const hello = () => json(200, { loopback: true, protocol: "quayline-v3" });

// A bridge that answers from `silentMs` on, and counts start()'s polls.
function bridgeAnsweringAfter(silentMs) {
  const since = Date.now();
  const { fetch } = fakeFetch({ "/health": (url) => (Date.now() - since >= silentMs ? hello() : unreachable(url)) });
  const bridge = new Bridge({ fetch, storage: null, timeoutMs: 200 });
  const polled = { count: 0 };
  const status = bridge.status.bind(bridge);
  bridge.status = (options) => {
    polled.count++;
    return status(options);
  };
  return { bridge, polled };
}

// Records what start() opens.
function linkOpener(onOpen = () => {}) {
  const opened = { links: [] };
  opened.open = (url) => {
    opened.links.push(url);
    onOpen();
  };
  return opened;
}

afterEach(() => {
  delete globalThis.window;
});

test("opens quayline://start once and resolves with the status once the bridge answers, polls backing off", async () => {
  const { bridge, polled } = bridgeAnsweringAfter(3000);
  const opener = linkOpener();
  const started = Date.now();
  const status = await startBridge(bridge, { open: opener.open, timeoutMs: 10000 });
  assert.equal(status.state, "ready");
  assert.equal(bridge.startUrl, "quayline://start");
  assert.deepEqual(opener.links, ["quayline://start"]);
  // Polls after 250, 750, 1750 and 3750 ms: the fourth finds it.
  assert.equal(polled.count, 4);
  assert.ok(Date.now() - started >= 3700, `answered after ${Date.now() - started} ms`);
});

test("gives up after timeoutMs: link not registered when the page kept the focus, not allowed when it lost it", async () => {
  const kept = linkOpener();
  await assert.rejects(startBridge(bridgeAnsweringAfter(Infinity).bridge, { open: kept.open, timeoutMs: 600 }), {
    code: "start_link_not_registered",
  });

  // The browser's question takes the focus from the page, or hides it; a page
  // that only becomes visible has lost nothing.
  const notAllowed = { code: "start_not_allowed", hint: /allow your browser to open Quayline/ };
  for (const [what, target, event, visibilityState, expected] of [
    ["blur", "window", "blur", "visible", notAllowed],
    ["hidden", "document", "visibilitychange", "hidden", notAllowed],
    ["shown", "document", "visibilitychange", "visible", { code: "start_link_not_registered" }],
  ]) {
    const document = Object.assign(new EventTarget(), { visibilityState });
    globalThis.window = Object.assign(new EventTarget(), { document });
    const targets = { window: globalThis.window, document };
    const opener = linkOpener(() => setTimeout(() => targets[target].dispatchEvent(new Event(event)), 50));
    await assert.rejects(
      startBridge(bridgeAnsweringAfter(Infinity).bridge, { open: opener.open, timeoutMs: 600 }),
      expected,
      what,
    );
  }
});

test("stops with the signal", async () => {
  const opener = linkOpener();
  const controller = new AbortController();
  setTimeout(() => controller.abort(new Error("page left")), 100);
  await assert.rejects(
    startBridge(bridgeAnsweringAfter(Infinity).bridge, { open: opener.open, signal: controller.signal }),
    /page left/,
  );
});
