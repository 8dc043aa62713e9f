// The Minecraft account in the real executable, against stand-ins of
// Microsoft's, Xbox Live's, the Minecraft and the session services in the
// test network (web/testing/account-services.js): the console's -signin,
// -list, -forget and -signout; a paired page's sign-in and permission through
// the /account endpoints; every failure with its code and console line; the
// account file's durability and mode; and no token anywhere it must not be.
// Run through tests/account/run.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { startAccountServices } from "../../web/testing/account-services.js";
import { defaultExecutable, startBridge } from "../../web/testing/bridge.js";
import { startChild } from "../../web/testing/child.js";
import { currentNetwork, networkSkipReason } from "../../web/testing/network.js";

const network = currentNetwork();
const skip = network ? false : networkSkipReason();
const repository = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const slowFsync = process.env.QUAYLINE_SLOW_FSYNC || join(repository, "build/release/tests/libquayline_slow_fsync.so");

const bridgeUrl = "http://127.0.0.1:25580";
const siteA = "https://play.example";
const siteB = "https://other.example";
const tokenA = "A".repeat(43);
const tokenB = "B".repeat(43);
const profile = { name: "Stand_In", id: "0123456789abcdef0123456789abcdef" };

let services;
// Everything the bridge printed and answered, searched for tokens at the end.
const seen = [];

before(async () => {
  if (skip) return;
  services = await startAccountServices(network);
  process.env.SSL_CERT_FILE = services.caFile; // OpenSSL's own way to trust an authority
});

after(async () => {
  if (skip) return;
  const secrets = await services.secrets();
  assert.ok(secrets.length > 10, "the stand-ins issued tokens");
  const everything = seen.join("\n");
  for (const secret of secrets) assert.ok(!everything.includes(secret), "a token was shown or answered");
  services.stop();
});

function stateFolder() {
  return mkdtempSync(join(tmpdir(), "quayline-account-"));
}
const accountFile = (folder) => join(folder, "p-account.json");

// Runs the executable to its end.
async function quayline(folder, args, { env } = {}) {
  const child = startChild([defaultExecutable, "-state", join(folder, "p.json"), ...args], { env });
  const out = child.lines(child.process.stdout);
  const err = child.lines(child.process.stderr);
  const status = await child.exited;
  const result = { status, stdout: out.seen.join("\n"), stderr: err.seen.join("\n") };
  seen.push(result.stdout, result.stderr);
  return result;
}

// -signin, with the player approving (or declining) the code it shows.
async function consoleSignIn(folder, { answer = "approve", env } = {}) {
  const child = startChild([defaultExecutable, "-state", join(folder, "p.json"), "-signin"], { env });
  const out = child.lines(child.process.stdout);
  const err = child.lines(child.process.stderr);
  const line = await out.waitFor(
    (text) => /enter \S+ \(valid/.test(text),
    10000,
    () => new Error(`no sign-in code:\n${out.seen.join("\n")}\n${err.seen.join("\n")}`),
    (code) => new Error(`-signin ended with ${code}:\n${err.seen.join("\n")}`),
  );
  const [, uri, userCode] = /open (\S+) and enter (\S+) \(valid/.exec(line);
  assert.equal(uri, "https://www.microsoft.com/link");
  await services[answer](userCode);
  const status = await child.exited;
  const result = { status, stdout: out.seen.join("\n"), stderr: err.seen.join("\n"), child };
  seen.push(result.stdout, result.stderr);
  return result;
}

async function request(origin, token, method, path, body) {
  const headers = { Origin: origin, Host: "127.0.0.1:25580" };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(bridgeUrl + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  seen.push(text);
  return { status: res.status, body: JSON.parse(text) };
}
const account = (origin, token) => request(origin, token, "GET", "/account");
const signIn = (origin, token) => request(origin, token, "POST", "/account/signin");
const allow = (origin, token, body = {}) => request(origin, token, "POST", "/account/allow", body);

async function until(check, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 100));
  }
}

async function pairedBridge(folder) {
  const pairings = join(folder, "p.json");
  if (!existsSync(pairings)) writeFileSync(pairings, `{\n  "${siteB}": "${tokenB}",\n  "${siteA}": "${tokenA}"\n}`);
  const bridge = await startBridge({ statePath: pairings });
  return bridge;
}

async function stopped(bridge) {
  await bridge.stop();
  seen.push(bridge.banner.join("\n"), bridge.log.join("\n"));
}

const printed = (bridge, pattern) =>
  until(() => bridge.banner.find((line) => pattern.test(line)), `a console line matching ${pattern}`);

test("the console signs in, lists the account, and signs out", { skip }, async () => {
  await services.scenario();
  const folder = stateFolder();
  const signedIn = await consoleSignIn(folder);
  assert.equal(signedIn.status, 0, signedIn.stderr);
  assert.match(signedIn.stdout, /Signed in to Minecraft as Stand_In\./);

  const file = readFileSync(accountFile(folder), "utf8");
  assert.equal(statSync(accountFile(folder)).mode & 0o777, 0o600);
  const saved = JSON.parse(file);
  assert.deepEqual([saved.name, saved.id, saved.allowed], [profile.name, profile.id, []]);
  assert.match(saved.refreshToken, /^MSREFRESH\./);
  assert.doesNotMatch(file, /MSACCESS|XBLUSER|XSTS|MCACCESS|DEVICECODE/, "only the refresh token is kept on disk");

  let listed = await quayline(folder, ["-list"]);
  assert.match(listed.stdout, /Minecraft account: Stand_In \(/);
  assert.match(listed.stdout, /No website may use it yet\./);

  const out = await quayline(folder, ["-signout"]);
  assert.equal(out.status, 0);
  assert.match(out.stdout, /Signed out of Minecraft/);
  assert.ok(!existsSync(accountFile(folder)));
  listed = await quayline(folder, ["-list"]);
  assert.match(listed.stdout, /Minecraft account: not signed in/);
});

test(
  "a paired page signs in, and may use the account only once the player types the console's code",
  { skip },
  async () => {
    await services.scenario();
    const folder = stateFolder();
    let bridge = await pairedBridge(folder);
    try {
      assert.ok(bridge.banner.some((line) => /Minecraft account: not signed in/.test(line)));
      assert.deepEqual((await account(siteA, tokenA)).body, { state: "signed_out" });
      assert.equal((await account(siteA, "")).body.error, "pairing_required");
      assert.equal((await request(siteA, tokenA, "GET", "/account/signin")).body.error, "method_not_allowed");

      const started = await signIn(siteA, tokenA);
      assert.equal(started.status, 200);
      assert.equal(started.body.state, "signing_in");
      assert.equal(started.body.verificationUri, "https://www.microsoft.com/link");
      assert.ok(started.body.expiresIn > 0 && started.body.expiresIn <= 900);
      await printed(bridge, new RegExp(`\\(${siteA}\\) asks to sign in.*enter ${started.body.userCode} `));
      // Another website sees that a sign-in runs, not its code.
      assert.deepEqual((await account(siteB, tokenB)).body, { state: "signing_in" });

      await services.approve(started.body.userCode);
      await until(async () => (await account(siteA, tokenA)).body.state === "not_allowed", "the sign-in");
      await printed(bridge, /Signed in to Minecraft as Stand_In\./);
      assert.deepEqual((await account(siteA, tokenA)).body, { state: "not_allowed" }, "no name before the permission");

      assert.equal((await allow(siteA, tokenA, { code: "123456" })).body.error, "permission_expired", "none asked yet");
      const asked = await allow(siteA, tokenA);
      assert.deepEqual(asked.body, { state: "not_allowed", permission: "asked" });
      const line = await printed(
        bridge,
        new RegExp(`The website ${siteA} asks to use your Minecraft account Stand_In`),
      );
      const code = /enter this code on that website: (\d{6})/.exec(line)[1];
      const wrong = code === "000000" ? "000001" : "000000";
      const refused = await allow(siteA, tokenA, { code: wrong });
      assert.deepEqual([refused.status, refused.body.error], [401, "invalid_permission_code"]);
      // Another website cannot use the code shown for this one.
      assert.equal((await allow(siteB, tokenB, { code })).body.error, "permission_expired");
      assert.equal((await allow(siteA, tokenA, { code: 123456 })).body.error, "invalid_permission_code");

      const granted = await allow(siteA, tokenA, { code });
      assert.deepEqual(granted.body, { state: "ready", ...profile });
      assert.deepEqual((await account(siteA, tokenA)).body, { state: "ready", ...profile });
      assert.deepEqual((await account(siteB, tokenB)).body, { state: "not_allowed" });
      // The endpoints that were there answer as before.
      assert.equal((await request(siteA, tokenA, "GET", "/health")).body.protocol, "quayline-v3");
      assert.equal((await request(siteA, tokenA, "POST", "/health")).body.error, "method_not_allowed");
    } finally {
      await stopped(bridge);
    }

    let listed = await quayline(folder, ["-list"]);
    assert.match(listed.stdout, new RegExp(`Websites allowed to use it: 1\\n  ${siteA}`));
    assert.equal(statSync(accountFile(folder)).mode & 0o777, 0o600);

    // A restart renews the access token from the saved refresh token, which Microsoft replaces.
    const before = JSON.parse(readFileSync(accountFile(folder), "utf8")).refreshToken;
    bridge = await pairedBridge(folder);
    try {
      await until(() => JSON.parse(readFileSync(accountFile(folder), "utf8")).refreshToken !== before, "the renewal");
      assert.deepEqual((await account(siteA, tokenA)).body, { state: "ready", ...profile });
    } finally {
      await stopped(bridge);
    }

    const forgot = await quayline(folder, ["-forget", siteA]);
    assert.equal(forgot.status, 0, forgot.stderr);
    assert.match(forgot.stdout, /and to be allowed again to use the Minecraft account/);
    listed = await quayline(folder, ["-list"]);
    assert.match(listed.stdout, /No website may use it yet\./);
    assert.doesNotMatch(listed.stdout, new RegExp(siteA.replace(".", "\\.")));

    // Microsoft stops accepting the saved sign-in: the next start says so and signs out.
    await services.revoke();
    bridge = await pairedBridge(folder);
    try {
      await printed(bridge, /Microsoft no longer accepts the saved Minecraft sign-in/);
      assert.deepEqual((await account(siteB, tokenB)).body, { state: "signed_out", error: "sign_in_revoked" });
      await until(() => !existsSync(accountFile(folder)), "the account file to go");
    } finally {
      await stopped(bridge);
    }
  },
);

test("every sign-in failure has its own code for the page and its own console line", { skip }, async () => {
  const cases = [
    ["declined at Microsoft", {}, "decline", "sign_in_declined", /sign-in declined/],
    ["code expired", { codeLifetime: 2 }, "wait", "sign_in_expired", /code expired/],
    ["no game owned", { profile: "no_game" }, "approve", "sign_in_no_game", /does not own Minecraft/],
    ["no profile yet", { profile: "no_profile" }, "approve", "sign_in_no_profile", /has no profile yet/],
    ["child account", { xsts: "child" }, "approve", "sign_in_child_account", /child account/],
    ["no Xbox account", { xsts: "no_xbox" }, "approve", "sign_in_no_xbox_account", /has no Xbox profile/],
    ["Xbox refuses the country", { xsts: "country" }, "approve", "sign_in_xbox_refused", /Xbox Live refused/],
    ["application not yet allowed", { login: "forbidden" }, "approve", "sign_in_app_not_allowed", /not yet accept/],
    ["rate limit", { rateLimit: ["api.minecraftservices.com"] }, "approve", "sign_in_rate_limited", /too many/],
    [
      "malformed answer",
      { malformed: ["xsts.auth.xboxlive.com"] },
      "approve",
      "sign_in_service_error",
      /did not answer as expected/,
    ],
    [
      "oversized answer",
      { oversized: ["api.minecraftservices.com"] },
      "approve",
      "sign_in_service_error",
      /did not answer as expected/,
    ],
    [
      "a service that never answers",
      { silent: ["user.auth.xboxlive.com"] },
      "approve",
      "sign_in_service_error",
      /did not answer as expected/,
    ],
  ];
  const folder = stateFolder();
  const bridge = await pairedBridge(folder);
  try {
    for (const [name, scenario, player, code, line] of cases) {
      await services.scenario(scenario);
      const mark = bridge.banner.length;
      const started = await signIn(siteA, tokenA);
      assert.equal(started.body.state, "signing_in", name);
      if (player !== "wait") await services[player](started.body.userCode);
      const ended = await until(
        async () => {
          const view = (await account(siteA, tokenA)).body;
          return view.state === "signing_in" ? null : view;
        },
        name,
        30000,
      );
      assert.deepEqual(ended, { state: "signed_out", error: code }, name);
      await until(() => bridge.banner.slice(mark).some((text) => line.test(text)), `${name}: console line`);
      assert.ok(!existsSync(accountFile(folder)), `${name}: nothing saved`);
    }
    // The device-code request itself refused: the page's request fails at once.
    await services.scenario({ rateLimit: ["login.microsoftonline.com"] });
    const limited = await signIn(siteA, tokenA);
    assert.deepEqual([limited.status, limited.body.error], [503, "sign_in_rate_limited"]);
    await services.scenario({ oversized: ["login.microsoftonline.com"] });
    assert.equal((await signIn(siteA, tokenA)).body.error, "sign_in_service_error");
  } finally {
    await stopped(bridge);
  }
  // The console's sign-in says the same, and fails.
  await services.scenario({ xsts: "child" });
  const child = await consoleSignIn(folder);
  assert.equal(child.status, 1);
  assert.match(child.stderr, /Xbox Live refused this child account/);
  await services.scenario();
  const declined = await consoleSignIn(folder, { answer: "decline" });
  assert.equal(declined.status, 1);
  assert.match(declined.stderr, /sign-in declined/);
});

test(
  "kill -9 during a save leaves the account file whole, and owner-only",
  { skip: skip || (!existsSync(slowFsync) && `no ${slowFsync}`) },
  async () => {
    await services.scenario();
    const folder = stateFolder();
    assert.equal((await consoleSignIn(folder)).status, 0);
    const first = readFileSync(accountFile(folder), "utf8");

    // A disk on which each flush takes a second: the second sign-in is stopped inside its save.
    const env = { ...process.env, LD_PRELOAD: slowFsync };
    const child = startChild([defaultExecutable, "-state", join(folder, "p.json"), "-signin"], { env });
    const out = child.lines(child.process.stdout);
    child.lines(child.process.stderr);
    const line = await out.waitFor(
      (text) => /enter \S+ \(valid/.test(text),
      10000,
      () => new Error("no code"),
    );
    await services.approve(/enter (\S+) \(valid/.exec(line)[1]);
    await until(() => readdirSync(folder).some((name) => name.startsWith(".bridge-account-")), "the save to begin");
    child.process.kill("SIGKILL");
    await child.exited;
    seen.push(out.seen.join("\n"));

    assert.equal(readFileSync(accountFile(folder), "utf8"), first, "the old file, whole");
    assert.equal(statSync(accountFile(folder)).mode & 0o777, 0o600);
    // The next command that holds the port clears what the cut save left.
    assert.equal((await quayline(folder, ["-signout"])).status, 0);
    assert.deepEqual(
      readdirSync(folder).filter((name) => name.startsWith(".bridge-account-")),
      [],
    );
  },
);

test("-signin and -signout refuse while the bridge runs", { skip }, async () => {
  const folder = stateFolder();
  const bridge = await pairedBridge(folder);
  try {
    for (const command of ["-signin", "-signout"]) {
      const refused = await quayline(folder, [command]);
      assert.equal(refused.status, 1);
      assert.match(refused.stderr, /Stop Quayline first/);
    }
  } finally {
    await stopped(bridge);
  }
});
