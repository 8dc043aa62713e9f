// An esbuild plugin for pages that use the game library (npm
// minecraft-protocol) through quayline-client/minecraft:
//
//   import { minecraft } from "quayline-client/esbuild";
//   await esbuild.build({ entryPoints: ["main.js"], bundle: true, format: "esm",
//     outdir: "dist", plugins: [minecraft({ versions: ["1.18.2"] })] });
//
// It supplies every Node module the library loads: the bridge's relay as
// net, the browser's compression streams as zlib (with an output limit),
// what offline login needs of crypto, and modules that throw a clear error
// when a page calls what it cannot have. It bounds the library's framing and
// decompression at what the game allows, leaves online login out, and keeps
// only the protocol data of the game versions given. A minecraft-protocol release or a game version the
// plugin does not know fails the build with a message saying why.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { compileProtocol } from "./protocol-compiler.js";

const here = dirname(fileURLToPath(import.meta.url));
// Stand-ins for the Node modules and the game library's files that a page bundle cannot take as
// they are, one file each.
const shims = join(here, "shims");

// The releases of minecraft-protocol this plugin was tested with.
export const supportedLibrary = { from: "1.54.0", through: "1.68.0" };

function compareVersions(a, b) {
  const [x, y] = [a, b].map((text) => text.split(/[.-]/).slice(0, 3).map(Number));
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] - y[i];
  return 0;
}

// The Node modules the game library loads, and what a page gets instead.
const replacements = {
  net: join(shims, "net.js"),
  dns: join(shims, "dns.js"),
  crypto: join(shims, "crypto.js"),
  assert: join(shims, "assert.js"),
};
const packages = ["buffer", "events", "process", "pako", "js-md5", "minecraft-protocol", "protodef", "prismarine-nbt"];
const unavailable = [
  "fs",
  "path",
  "os",
  "child_process",
  "http",
  "https",
  "util",
  "stream",
  "tls",
  "url",
  "worker_threads",
  "readline",
  "vm",
];

// Packages of the library's dependencies that a page never calls, and why.
const leftOut = {
  "prismarine-registry": "a game version's registry (blocks, items, languages) is not in a page's bundle",
  macaddress: "a page cannot read the computer's network hardware",
};

export function minecraft({ versions, resolveDir } = {}) {
  if (!Array.isArray(versions) || versions.length === 0 || !versions.every((version) => typeof version === "string")) {
    throw new TypeError(
      'minecraft({ versions }): give the game versions the page speaks, e.g. { versions: ["1.18.2"] }',
    );
  }
  return {
    name: "quayline-minecraft",
    setup(build) {
      const from = resolveDir ?? build.initialOptions.absWorkingDir ?? process.cwd();
      const requireFromPage = createRequire(join(from, "page.js"));
      const library = findLibrary(requireFromPage);
      const libraryRoot = dirname(library.packageJson);
      const requireFromLibrary = createRequire(library.packageJson);
      const known = requireFromLibrary("./src/version.js").supportedVersions;
      for (const version of versions) {
        if (!known.includes(version)) {
          throw new Error(
            `minecraft-protocol ${library.version} does not support game version ${version} (it supports ${known.join(", ")})`,
          );
        }
      }

      const options = build.initialOptions;
      options.define = {
        global: "globalThis",
        "process.env.NODE_DEBUG": "false",
        "process.env.DEBUG_SKIP": "undefined",
        ...options.define,
      };
      options.inject = [...(options.inject ?? []), join(shims, "globals.js")];

      // Modules the plugin writes: the versions bundled, each version's
      // compiled protocol, and what the library asks of minecraft-data.
      build.onResolve({ filter: /^quayline-client:/ }, (args) => ({
        path: args.path.slice("quayline-client:".length),
        namespace: "quayline-minecraft",
      }));
      build.onLoad({ filter: /.*/, namespace: "quayline-minecraft" }, (args) => {
        if (args.path === "game-versions")
          return { contents: JSON.stringify({ versions, library: library.version }), loader: "json" };
        if (args.path === "protocols") {
          const entries = versions.map(
            (version) =>
              `${JSON.stringify(version)}: require(${JSON.stringify(`quayline-client:protocol/${version}`)})`,
          );
          return { contents: `module.exports = {\n${entries.join(",\n")}\n};\n`, loader: "js" };
        }
        if (args.path.startsWith("protocol/")) {
          const version = args.path.slice("protocol/".length);
          return { contents: compileProtocol(requireFromLibrary, version), loader: "js" };
        }
        if (args.path === "minecraft-data")
          return {
            contents: gameData(requireFromLibrary, versions),
            resolveDir: shims,
            loader: "js",
          };
        return undefined;
      });

      // zlib is the browser's (de)compression streams, which work asynchronously
      // only: the synchronous forms come with pako for a version whose
      // protocol inflates NBT synchronously as it reads it (1.7).
      const zlib = versions.some((version) =>
        JSON.stringify(requireFromLibrary("minecraft-data")(version).protocol).includes('"compressedNbt"'),
      )
        ? "zlib.js"
        : "web-zlib.js";

      // Node's modules, by their bare names and with the node: prefix.
      build.onResolve({ filter: /^(node:)?[a-z_]+$/ }, (args) => {
        const name = args.path.replace(/^node:/, "");
        if (name === "zlib") return { path: join(shims, zlib) };
        if (replacements[name]) return { path: replacements[name] };
        if (unavailable.includes(name)) return { path: name, namespace: "quayline-unavailable" };
        return undefined;
      });
      build.onLoad({ filter: /.*/, namespace: "quayline-unavailable" }, (args) => ({
        contents: `module.exports = require(${JSON.stringify(join(shims, "unavailable.cjs"))})(${[
          args.path,
          leftOut[args.path],
        ]
          .filter(Boolean)
          .map((text) => JSON.stringify(text))
          .join(", ")})`,
        resolveDir: shims,
        loader: "js",
      }));
      // Packages the library loads for what a page never does.
      build.onResolve({ filter: new RegExp(`^(${Object.keys(leftOut).join("|")})$`) }, (args) => ({
        path: args.path,
        namespace: "quayline-unavailable",
      }));
      // Node's streams: the kit's own Duplex and Transform, for the library, protodef and the kit.
      build.onResolve({ filter: /^readable-stream$/ }, () => ({ path: join(shims, "streams.cjs") }));

      // The packages the kit's modules load come from the page's project, where
      // minecraft-protocol brings them (pako and js-md5 the page installs).
      build.onResolve({ filter: new RegExp(`^(${packages.join("|")})(/.*)?$`) }, async (args) => {
        if (
          args.pluginData?.fromKit ||
          !args.importer.startsWith(here) ||
          args.importer.startsWith(join(here, "node_modules"))
        )
          return undefined;
        const name = args.path.split("/")[0];
        const fromLibrary = ["buffer", "events", "process", "protodef", "prismarine-nbt"].includes(name);
        const result = await build.resolve(args.path, {
          kind: args.kind,
          resolveDir: fromLibrary ? libraryRoot : from,
          pluginData: { fromKit: true },
        });
        if (result.errors.length) {
          return {
            errors: [
              {
                text: `quayline-client/minecraft needs the npm package "${name}" in the page's project: npm install ${name}`,
              },
            ],
          };
        }
        return result;
      });

      // The library's framing and compression, with the game's bounds.
      build.onResolve({ filter: /^\.\/transforms\/(framing|compression)$/ }, (args) => {
        if (!args.importer.startsWith(libraryRoot)) return undefined;
        return { path: join(shims, `${args.path.slice("./transforms/".length)}.cjs`) };
      });
      // Plugin channels, over the compiled types instead of the protocol's JSON.
      build.onResolve({ filter: /^\.\/client\/pluginChannels$/ }, (args) =>
        args.importer.startsWith(libraryRoot) ? { path: join(shims, "plugin-channels.cjs") } : undefined,
      );
      // Online login (Mojang and Microsoft accounts, encryption).
      build.onResolve(
        { filter: /^\.\/(client\/(encrypt|mojangAuth|microsoftAuth)|transforms\/encryption)$/ },
        (args) => {
          if (!args.importer.startsWith(libraryRoot)) return undefined;
          return { path: join(shims, "online.cjs") };
        },
      );
      build.onResolve({ filter: /^protodef-validator$/ }, () => ({ path: join(shims, "no-validator.cjs") }));
      // What the library and protodef take from packages much larger than the part they use.
      const smaller = {
        "prismarine-chat": "chat.cjs",
        "lodash.reduce": "reduce.cjs",
        debug: "debug.cjs",
        "uuid-1345": "uuid.cjs",
      };
      build.onResolve({ filter: new RegExp(`^(${Object.keys(smaller).join("|").replace(".", "\\.")})$`) }, (args) =>
        [libraryRoot, shims].some((root) => args.importer.startsWith(root)) ||
        args.importer.includes(`${sep}protodef${sep}`)
          ? { path: join(shims, smaller[args.path]) }
          : undefined,
      );

      // The packet readers and writers, compiled above instead of at the first join.
      build.onResolve({ filter: /(^\.|^minecraft-protocol\/src)\/transforms\/serializer(\.js)?$/ }, (args) => {
        if (args.path.startsWith(".") && !args.importer.startsWith(libraryRoot)) return undefined;
        return { path: join(shims, "serializer.cjs") };
      });
      // minecraft-data holds every game version's data and the table of all
      // their numbers; the library asks it only for the version's numbers, its
      // features and (plugin channels) its protocol's shared types.
      build.onResolve({ filter: /^minecraft-data$/ }, () => ({
        path: "minecraft-data",
        namespace: "quayline-minecraft",
      }));
    },
  };
}

// What the library asks of minecraft-data, for the versions given: a
// version's numbers, its features (worked out here, from minecraft-data's
// table of every version) and its protocol's shared types.
function gameData(requireFromLibrary, versions) {
  const minecraftData = requireFromLibrary("minecraft-data");
  const features = requireFromLibrary("minecraft-data/minecraft-data/data/pc/common/features.json");
  const table = {};
  for (const version of versions) {
    const data = minecraftData(version);
    const supported = {};
    for (const { name } of features) {
      const value = data.supportFeature(name);
      if (value !== false) supported[name] = value;
    }
    const numbers = Object.fromEntries(Object.entries(data.version).filter(([, value]) => typeof value !== "function"));
    table[version] = { version: numbers, features: supported };
  }
  return `module.exports = require("./minecraft-data.cjs")(${JSON.stringify(table)});\n`;
}

function findLibrary(requireFromPage) {
  let packageJson;
  try {
    packageJson = requireFromPage.resolve("minecraft-protocol/package.json");
  } catch {
    throw new Error(
      "quayline-client/esbuild: minecraft-protocol is not installed in the page's project (npm install minecraft-protocol)",
    );
  }
  const { version } = JSON.parse(readFileSync(packageJson, "utf8"));
  if (compareVersions(version, supportedLibrary.from) < 0 || compareVersions(version, supportedLibrary.through) > 0) {
    throw new Error(
      `quayline-client/esbuild supports minecraft-protocol ${supportedLibrary.from} through ${supportedLibrary.through}, not ${version}: install one of those releases`,
    );
  }
  return { packageJson, version };
}
