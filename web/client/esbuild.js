// An esbuild plugin for pages that use the game library (npm
// minecraft-protocol) through quayline-client/minecraft:
//
//   import { minecraft } from "quayline-client/esbuild";
//   await esbuild.build({ entryPoints: ["main.js"], bundle: true, format: "esm",
//     outdir: "dist", plugins: [minecraft({ versions: ["1.18.2"] })] });
//
// It supplies every Node module the library loads: the bridge's relay as
// net, pako as zlib (with an output limit), what offline login needs of
// crypto, and modules that throw a clear error when a page calls what it
// cannot have. It bounds the library's framing and decompression at what the
// game allows, leaves online login out, and keeps only the protocol data of
// the game versions given. A minecraft-protocol release or a game version the
// plugin does not know fails the build with a message saying why.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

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
  zlib: join(shims, "zlib.js"),
  crypto: join(shims, "crypto.js"),
  assert: join(shims, "assert.js"),
};
const packages = [
  "buffer",
  "events",
  "process",
  "readable-stream",
  "pako",
  "js-md5",
  "minecraft-protocol",
  "minecraft-data",
];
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
      const dataFile = requireFromLibrary.resolve("minecraft-data/data.js");
      const dataText = readFileSync(dataFile, "utf8");
      const kept = versions.map((version) => {
        if (!known.includes(version)) {
          throw new Error(
            `minecraft-protocol ${library.version} does not support game version ${version} (it supports ${known.join(", ")})`,
          );
        }
        const block = new RegExp(`\\n    '${version.replace(/\./g, "\\.")}': \\{\\n([\\s\\S]*?)\\n    \\}`).exec(
          dataText,
        );
        const getters = block?.[1].split("\n").filter((line) => /get (protocol|version) \(\)/.test(line)) ?? [];
        if (getters.length !== 2)
          throw new Error(`minecraft-data has no protocol for game version ${version}: update minecraft-data`);
        return `  '${version}': {\n${getters.join("\n")}\n  }`;
      });

      const options = build.initialOptions;
      options.define = {
        global: "globalThis",
        "process.env.NODE_DEBUG": "false",
        "process.env.DEBUG_SKIP": "undefined",
        ...options.define,
      };
      options.inject = [...(options.inject ?? []), join(shims, "globals.js")];

      build.onResolve({ filter: /^quayline-client:game-versions$/ }, () => ({
        path: "game-versions",
        namespace: "quayline-minecraft",
      }));
      build.onLoad({ filter: /^game-versions$/, namespace: "quayline-minecraft" }, () => ({
        contents: JSON.stringify({ versions, library: library.version }),
        loader: "json",
      }));

      // Node's modules, by their bare names and with the node: prefix.
      build.onResolve({ filter: /^(node:)?[a-z_]+$/ }, (args) => {
        const name = args.path.replace(/^node:/, "");
        if (replacements[name]) return { path: replacements[name] };
        if (unavailable.includes(name)) return { path: name, namespace: "quayline-unavailable" };
        return undefined;
      });
      build.onLoad({ filter: /.*/, namespace: "quayline-unavailable" }, (args) => ({
        contents: `module.exports = require(${JSON.stringify(join(shims, "unavailable.cjs"))})(${JSON.stringify(args.path)})`,
        resolveDir: shims,
        loader: "js",
      }));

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
        const fromLibrary = ["buffer", "events", "process", "readable-stream"].includes(name);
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
      // Online login (Mojang and Microsoft accounts, encryption).
      build.onResolve(
        { filter: /^\.\/(client\/(encrypt|mojangAuth|microsoftAuth)|transforms\/encryption)$/ },
        (args) => {
          if (!args.importer.startsWith(libraryRoot)) return undefined;
          return { path: join(shims, "online.cjs") };
        },
      );
      build.onResolve({ filter: /^protodef-validator$/ }, () => ({ path: join(shims, "no-validator.cjs") }));

      // minecraft-data lists every game version behind lazy getters, which a
      // bundler follows all the same (hundreds of MB): keep only the protocol
      // and version files of the versions given.
      build.onLoad({ filter: /minecraft-data[\\/]data\.js$/ }, (args) => ({
        contents: `module.exports = { pc: {\n${kept.join(",\n")}\n}, bedrock: {} }`,
        resolveDir: dirname(args.path),
        loader: "js",
      }));
      // Block and item ids of versions before 1.13: a page that talks needs none.
      build.onLoad({ filter: /minecraft-data[\\/]data[\\/](pc|bedrock)[\\/]common[\\/]legacy\.json$/ }, () => ({
        contents: "{}",
        loader: "json",
      }));
    },
  };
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
