// The game account through the kit, against the real executable and the
// stand-in services (web/testing/account-services.js) in the test network: a
// paired page reads the account, signs in, asks for the permission and is
// ready only once the player types the console's code; failures reject with
// their codes and hints; no token reaches the page.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Bridge } from "../quayline-client.js";
import { startAccountServices } from "../../testing/account-services.js";
import { startBridge } from "../../testing/bridge.js";
import { browserLike, needsNetwork, network, pairedBridge, rejectsWith } from "./support.js";

describe("the game account", { skip: needsNetwork }, () => {
  let services;
  const answers = [];
  // What the page received, searched for the services' tokens at the end.
  const recording = () => {
    const options = browserLike();
    const fetch = options.fetch;
    options.fetch = async (url, init) => {
      const response = await fetch(url, init);
      answers.push(await response.clone().text());
      return response;
    };
    return options;
  };

  before(async () => {
    services = await startAccountServices(network);
    process.env.SSL_CERT_FILE = services.caFile;
  });
  after(async () => {
    const secrets = await services.secrets();
    for (const secret of secrets) assert.ok(!answers.join("\n").includes(secret), "a token reached the page");
    services.stop();
  });

  test("signs in, asks for the permission, and is ready only after the console's code", async (t) => {
    await services.scenario();
    const quayline = await startBridge();
    t.after(() => quayline.stop());
    const bridge = await pairedBridge(quayline, recording());

    assert.deepEqual(await bridge.account(), { state: "signed_out" });
    let shown;
    const signedIn = bridge.signIn({
      intervalMs: 100,
      onCode: (code) => {
        shown = code;
        services.approve(code.userCode);
      },
    });
    assert.deepEqual(await signedIn, { state: "not_allowed", permissionAsked: false });
    assert.equal(shown.verificationUri, "https://www.microsoft.com/link");
    assert.ok(quayline.banner.some((line) => line.includes(`enter ${shown.userCode} `)));

    await rejectsWith(bridge.allowAccount("12345"), "invalid_permission_code");
    assert.deepEqual(await bridge.allowAccount(), { state: "not_allowed", permissionAsked: true });
    const line = quayline.banner.find((text) => /enter this code on that website: \d{6}/.test(text));
    const code = /(\d{6})/.exec(line)[1];
    await rejectsWith(bridge.allowAccount(code === "000000" ? "000001" : "000000"), "invalid_permission_code", 401);
    assert.deepEqual(await bridge.allowAccount(` ${code} `), {
      state: "ready",
      name: "Stand_In",
      id: "0123456789abcdef0123456789abcdef",
    });
    assert.equal((await bridge.account()).state, "ready");
    // Pages that never use the account see the status they always did.
    assert.equal((await bridge.status()).state, "ready");

    await rejectsWith(new Bridge(browserLike()).account(), "pairing_required", 401);
  });

  test("a failed sign-in rejects with its code and hint", async (t) => {
    const quayline = await startBridge();
    t.after(() => quayline.stop());
    const bridge = await pairedBridge(quayline, recording());
    for (const [scenario, code] of [
      [{ profile: "no_game" }, "sign_in_no_game"],
      [{ xsts: "child" }, "sign_in_child_account"],
      [{ login: "forbidden" }, "sign_in_app_not_allowed"],
    ]) {
      await services.scenario(scenario);
      await rejectsWith(bridge.signIn({ intervalMs: 100, onCode: (c) => services.approve(c.userCode) }), code);
    }
    await services.scenario();
    await rejectsWith(
      bridge.signIn({ intervalMs: 100, onCode: (c) => services.decline(c.userCode) }),
      "sign_in_declined",
    );
    await services.scenario({ rateLimit: ["login.microsoftonline.com"] });
    await rejectsWith(bridge.signIn(), "sign_in_rate_limited", 503);
    // Asking for a permission while signed out.
    await rejectsWith(bridge.allowAccount(), "account_signed_out", 409);
    // The sign-in's wait ends with the page's signal.
    await services.scenario();
    const controller = new AbortController();
    const waiting = bridge.signIn({
      signal: controller.signal,
      intervalMs: 100,
      onCode: () => controller.abort(new Error("page closed")),
    });
    await assert.rejects(waiting, /page closed/);
  });
});
