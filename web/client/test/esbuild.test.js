// The esbuild plugin against real minecraft-protocol releases: this package's own (1.54.0) builds,
// and what the plugin cannot support fails the build saying why.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { minecraft } from "../esbuild.js";
import { createRequire } from "node:module";
import { webcrypto } from "node:crypto";

// The page bundle takes its random bytes from the browser's global crypto, which Node 18 lacks.
globalThis.crypto ??= webcrypto;

const here = join(dirname(fileURLToPath(import.meta.url)), "..");
const page =
  'import { createClient, ping, gameVersions } from "quayline-client/minecraft"; globalThis.page = { createClient, ping, gameVersions };';

function build(options, { contents = page, resolveDir = here } = {}) {
  return esbuild.build({
    stdin: { contents, resolveDir },
    bundle: true,
    format: "esm",
    write: false,
    minify: true,
    logLevel: "silent",
    absWorkingDir: resolveDir,
    plugins: [minecraft(options)],
  });
}

test("a page builds with the protocol data of the versions given only", async () => {
  const one = await build({ versions: ["1.18.2"] });
  const two = await build({ versions: ["1.18.2", "1.12.2"] });
  const [size1, size2] = [one, two].map((result) => result.outputFiles[0].contents.length);
  assert.ok(size1 < 1024 * 1024, `${size1} bytes`);
  assert.ok(size2 > size1 + 20000, `${size2} bytes with two versions, ${size1} with one`);
  const text = new TextDecoder().decode(one.outputFiles[0].contents);
  for (const left of ["prismarine-auth", "msal", "ajv", "node:net"])
    assert.ok(!text.includes(left), `the bundle holds ${left}`);
  // Only a version that inflates NBT as it reads it (1.7) takes a synchronous inflater (pako's).
  const pako = /incorrect header check/;
  assert.doesNotMatch(text, pako);
  const old = await build({ versions: ["1.7"] });
  assert.match(new TextDecoder().decode(old.outputFiles[0].contents), pako);
});

test("what the plugin cannot support fails the build, saying why", async () => {
  await assert.rejects(
    build({ versions: ["26.1"] }),
    /minecraft-protocol 1\.54\.0 does not support game version 26\.1/,
  );
  assert.throws(() => minecraft({}), /give the game versions/);

  // A release outside the tested range, as a project would have it installed.
  const project = mkdtempSync(join(tmpdir(), "quayline-plugin-"));
  try {
    mkdirSync(join(project, "node_modules/minecraft-protocol"), { recursive: true });
    writeFileSync(
      join(project, "node_modules/minecraft-protocol/package.json"),
      JSON.stringify({ name: "minecraft-protocol", version: "1.69.0" }),
    );
    await assert.rejects(
      build({ versions: ["1.18.2"] }, { resolveDir: project }),
      /supports minecraft-protocol 1\.54\.0 through 1\.68\.0, not 1\.69\.0/,
    );
    rmSync(join(project, "node_modules"), { recursive: true });
    const empty = mkdtempSync(join(tmpdir(), "quayline-plugin-"));
    await assert.rejects(build({ versions: ["1.18.2"] }, { resolveDir: empty }), /minecraft-protocol is not installed/);
    rmSync(empty, { recursive: true });
  } finally {
    rmSync(project, { recursive: true, force: true });
  }
});

test("Node modules a page cannot have throw, naming the call, only when called", async () => {
  const result = await build(
    { versions: ["1.18.2"] },
    {
      contents:
        'import os from "os"; import { createHash } from "crypto"; import { connect } from "net"; globalThis.calls = { os: () => os.networkInterfaces(), sha: () => createHash("sha256"), md5: () => createHash("md5").update("x").digest("hex"), connect };',
    },
  );
  const module = await import(
    `data:text/javascript;base64,${Buffer.from(result.outputFiles[0].contents).toString("base64")}`
  );
  assert.ok(module);
  assert.throws(() => globalThis.calls.os(), /os\.networkInterfaces is not available in a page/);
  assert.throws(() => globalThis.calls.sha(), /crypto\.createHash\("sha256"\) is not available in a page/);
  assert.equal(globalThis.calls.md5(), "9dd4e461268c8034f5c8564e155c67a6");
});

// The page's packet readers and writers, compiled at build time, against the
// library's own compiled at run time: what one writes the other reads back.
test("packets compiled at build time match the library's, both ways, in every state", async () => {
  const versions = ["1.18.2", "1.21.4"];
  const result = await build(
    { versions },
    {
      contents:
        'export { createSerializer, createDeserializer } from "minecraft-protocol/src/transforms/serializer.js";',
    },
  );
  const text = new TextDecoder().decode(result.outputFiles[0].contents);
  const page = await import(`data:text/javascript;base64,${Buffer.from(text).toString("base64")}`);
  const library = createRequire(import.meta.url)("minecraft-protocol/src/transforms/serializer.js");

  const roundTrip = (serializer, deserializer, name, params) =>
    new Promise((resolve, reject) => {
      deserializer.once("data", ({ data }) => resolve(data));
      deserializer.once("error", reject);
      serializer.once("data", (bytes) => deserializer.write(bytes));
      serializer.write({ name, params });
    });
  const uuid = "a01e3843-e521-3998-958a-f459800e4d11";
  const toServer = {
    handshaking: [["set_protocol", { protocolVersion: 758, serverHost: "game.test", serverPort: 25565, nextState: 2 }]],
    status: [
      ["ping_start", {}],
      ["ping", { time: [0, 7] }],
    ],
    login: [["login_start", { username: "Tester", playerUUID: uuid }]],
    play: [
      ["keep_alive", { keepAliveId: [0, 42] }],
      [
        "position",
        { x: 1.5, y: 64, z: -3.25, onGround: true, flags: { onGround: true, hasHorizontalCollision: false } },
      ],
    ],
  };
  const toClient = {
    status: [["server_info", { response: '{"description":"hi"}' }]],
    login: [["success", { uuid, username: "Tester", properties: [], strictErrorHandling: false }]],
    play: [
      ["keep_alive", { keepAliveId: [0, 42] }],
      ["kick_disconnect", { reason: '{"text":"bye"}' }],
    ],
  };
  for (const version of versions) {
    for (const [direction, packets] of [
      ["toServer", toServer],
      ["toClient", toClient],
    ]) {
      for (const [state, list] of Object.entries(packets)) {
        const fromPage = direction === "toServer";
        const writer = (fromPage ? page : library).createSerializer({ state, version, isServer: !fromPage });
        const reader = (fromPage ? library : page).createDeserializer({ state, version, isServer: fromPage });
        for (const [name, params] of list) {
          const expected = library.createDeserializer({ state, version, isServer: fromPage });
          const viaLibrary = await roundTrip(
            library.createSerializer({ state, version, isServer: !fromPage }),
            expected,
            name,
            params,
          );
          const viaPage = await roundTrip(writer, reader, name, params);
          // Plain data: the two bundles' Buffer and 64-bit classes differ by identity only.
          const plain = (value) => JSON.parse(JSON.stringify(value, (_, v) => (typeof v === "bigint" ? String(v) : v)));
          assert.deepEqual(plain(viaPage), plain(viaLibrary), `${version} ${state} ${direction} ${name}`);
        }
      }
    }
  }
  assert.throws(() => page.createSerializer({ state: "play", version: "1.20.4" }), /not built with .* 1\.20\.4/);
  assert.throws(
    () => page.createSerializer({ state: "play", version: "1.18.2", isServer: true }),
    /not in a page's bundle/,
  );
});
