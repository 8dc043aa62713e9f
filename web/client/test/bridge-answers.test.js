// What Bridge makes of the bridge's answers, and of no answer, through a
// stand-in fetch: the states status() reports, pairing and the stored token.
// bridge.test.js runs the same paths against the real executable.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Bridge } from "../lib/bridge.js";
import { fakeFetch, json, memoryStorage, unreachable } from "./fakes.js";

const hello = () => json(200, { loopback: true, protocol: "quayline-v3" });

function bridgeWith(routes, { token = null, ...options } = {}) {
  const { fetch, requests } = fakeFetch(routes);
  const storage = memoryStorage(token === null ? {} : { quaylineToken: token });
  return { bridge: new Bridge({ fetch, storage, timeoutMs: 200, ...options }), requests, storage };
}

describe("status()", () => {
  const cases = [
    ["ready", { "/health": hello }, null, { state: "ready", running: true, paired: true }],
    ["unpaired", { "/health": () => json(401, { error: "pairing_required" }) }, null, { state: "unpaired" }],
    ["stale token", { "/health": () => json(401, { error: "pairing_required" }) }, "old", { state: "stale_token" }],
    ["refused (readable)", { "/health": () => json(403, { error: "origin_rejected" }) }, null, { state: "refused" }],
    ["not JSON", { "/health": () => new Response("<html>") }, null, { state: "unexpected_reply" }],
    [
      "a code that is no code of ours",
      { "/health": () => json(500, { error: "__proto__" }) },
      null,
      { state: "unexpected_reply", code: "unexpected_reply" },
    ],
    [
      "an answer over 16 KiB",
      { "/health": () => json(200, { loopback: true, protocol: "x".repeat(17 * 1024) }) },
      null,
      { state: "unexpected_reply" },
    ],
    ["nothing listens", { "/health": unreachable }, null, { state: "not_running", code: "bridge_unreachable" }],
  ];
  for (const [name, routes, token, want] of cases) {
    test(name, async () => {
      const { bridge } = bridgeWith(routes, { token });
      const status = await bridge.status();
      const { code, ...fields } = want;
      for (const [key, value] of Object.entries(fields)) assert.equal(status[key], value, key);
      if (code) assert.equal(status.error.code, code);
      if (status.state !== "ready") assert.ok(status.error.hint.length > 10);
    });
  }

  test("a refusal the page cannot read is told from silence by an opaque request", async () => {
    let calls = 0;
    const { bridge } = bridgeWith({
      "/health": (_url, init) => {
        calls++;
        if (init.mode === "no-cors") return { type: "opaque" }; // what a no-cors answer looks like
        return unreachable();
      },
    });
    const status = await bridge.status();
    assert.equal(status.state, "refused");
    assert.equal(status.error.status, 403);
    assert.equal(calls, 2);
  });

  test("sends the stored token, and none when there is none", async () => {
    const { bridge, requests, storage } = bridgeWith({ "/health": hello });
    await bridge.status();
    storage.setItem("quaylineToken", "t0ken");
    await bridge.status();
    assert.deepEqual(
      requests.map((request) => request.init.headers.Authorization),
      [undefined, "Bearer t0ken"],
    );
  });

  test("rejects with the signal's reason once it aborts", async () => {
    const { bridge } = bridgeWith({
      "/health": (_url, init) =>
        new Promise((_, reject) => init.signal.addEventListener("abort", () => reject(init.signal.reason))),
    });
    const controller = new AbortController();
    const status = bridge.status({ signal: controller.signal });
    controller.abort(new Error("left the page"));
    await assert.rejects(status, /left the page/);
  });
});

describe("pair()", () => {
  test("asks only for six digits, stores the token and sends none with the code", async () => {
    const { bridge, requests } = bridgeWith({
      "/pair": () => json(200, { loopback: true, protocol: "quayline-v3", token: "new" }),
    });
    await assert.rejects(bridge.pair("12345"), (error) => error.code === "invalid_pairing_code");
    assert.equal(requests.length, 0);
    assert.deepEqual(await bridge.pair(" 123456 "), { protocol: "quayline-v3" });
    assert.equal(bridge.token, "new");
    assert.deepEqual(JSON.parse(requests[0].init.body), { code: "123456" });
    assert.equal(requests[0].init.headers.Authorization, undefined);
  });

  test("the fifth wrong code says the code is used up", async () => {
    const { bridge } = bridgeWith({ "/pair": () => json(401, { error: "invalid_pairing_code" }) });
    const codes = [];
    for (let i = 0; i < 5; i++) await bridge.pair("000000").catch((error) => codes.push(error.code));
    assert.deepEqual(codes, [...Array(4).fill("invalid_pairing_code"), "pairing_code_used_up"]);
  });

  test("check() turns the bridge's refusal into its code", async () => {
    const { bridge, requests } = bridgeWith({
      "/api/multiplayer/check": () => json(400, { error: "private_address_not_allowed" }),
    });
    await assert.rejects(bridge.check("10.0.0.1", 25566), (error) => error.code === "private_address_not_allowed");
    assert.match(requests[0].url, /\?h=10\.0\.0\.1&p=25566$/);
  });
});

describe("the account", () => {
  // Answers like fetch: late, or with the AbortError of the request's signal.
  const answerAfter = (ms, response) => (_url, init) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => resolve(response()), ms);
      init.signal.addEventListener("abort", () => {
        clearTimeout(timer);
        reject(new DOMException("aborted", "AbortError"));
      });
    });

  test("signIn() waits past the usual limit for the bridge's call to Microsoft; account() does not", async () => {
    const signingIn = () =>
      json(200, { state: "signing_in", verificationUri: "https://example.test/link", userCode: "ABCD" });
    const { bridge } = bridgeWith(
      { "/account/signin": answerAfter(400, signingIn), "/account": answerAfter(400, signingIn) },
      { token: "t0ken", timeoutMs: 100 },
    );
    const controller = new AbortController();
    const shown = [];
    const signIn = bridge.signIn({
      signal: controller.signal,
      onCode: (code) => shown.push(code) && controller.abort(),
    });
    await assert.rejects(signIn, (error) => error.name === "AbortError");
    assert.equal(shown.length, 1);
    await assert.rejects(bridge.account(), (error) => error.code === "bridge_unreachable");
  });

  test("account(), signIn() and allowAccount() return the bridge's state, or its refusal", async () => {
    const ready = { state: "ready", name: "Player_1", id: "0f1e2d3c4b5a69788796a5b4c3d2e1f0" };
    const signingIn = {
      state: "signing_in",
      verificationUri: "https://example.test/link",
      userCode: "ABCD",
      expiresIn: 900,
    };
    let signedIn = false;
    const { bridge, requests } = bridgeWith(
      {
        "/account": () => json(200, signedIn ? ready : signingIn),
        "/account/signin": () => json(200, signingIn),
        "/account/allow": (_url, init) =>
          init.body.includes("code")
            ? json(409, { error: "account_signed_out" })
            : json(200, { state: "not_allowed", permission: "asked" }),
      },
      { token: "t0ken" },
    );
    const shown = [];
    const signIn = bridge.signIn({
      intervalMs: 1,
      onCode: (code) => {
        shown.push(code);
        signedIn = true;
      },
    });
    assert.deepEqual(await signIn, ready);
    assert.deepEqual(shown, [{ verificationUri: "https://example.test/link", userCode: "ABCD", expiresIn: 900 }]);
    assert.deepEqual(await bridge.account(), ready);
    assert.deepEqual(await bridge.allowAccount(), { state: "not_allowed", permissionAsked: true });
    await assert.rejects(bridge.allowAccount(" 123456 "), (error) => error.code === "account_signed_out");
    assert.deepEqual(
      requests.map(({ path, init }) => [path, init.method ?? "GET", init.headers.Authorization]),
      [
        ["/account/signin", "POST", "Bearer t0ken"],
        ["/account", "GET", "Bearer t0ken"],
        ["/account", "GET", "Bearer t0ken"],
        ["/account/allow", "POST", "Bearer t0ken"],
        ["/account/allow", "POST", "Bearer t0ken"],
      ],
    );
    assert.deepEqual(JSON.parse(requests[4].init.body), { code: "123456" });
  });

  test("an account relay asks for account=1 beside the refusals as Close frames", () => {
    const opened = [];
    const { bridge } = bridgeWith(
      {},
      {
        WebSocket: class {
          constructor(url) {
            opened.push(new URL(url));
          }
        },
      },
    );
    bridge.socket("play.example.com", 25565, { account: true });
    bridge.socket("play.example.com", 25565);
    assert.equal(opened[0].searchParams.get("account"), "1");
    assert.equal(opened[0].searchParams.get("refusal"), "close");
    assert.equal(opened[1].searchParams.get("account"), null);
  });
});

test("a localhost URL is refused: the bridge answers only to 127.0.0.1:25580", () => {
  assert.throws(() => new Bridge({ url: "http://localhost:25580" }), /not localhost/);
});
