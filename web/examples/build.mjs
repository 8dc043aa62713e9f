// Bundles the example pages for the browser into dist/ (or the folder given as the first argument),
// with the kit's esbuild plugin: the game library (npm minecraft-protocol) with the protocol data of
// the versions in shared/version.js only, and the Node modules it loads supplied by the kit.
import * as esbuild from "esbuild";
import { cp, mkdir } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { minecraft } from "../client/esbuild.js";
import { gameVersions } from "./shared/version.js";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, "dist"));
const pages = ["server-list", "chat"];

const result = await esbuild.build({
  entryPoints: pages.map((page) => join(here, page, "main.js")),
  absWorkingDir: here,
  outdir: out,
  outbase: here,
  bundle: true,
  splitting: true,
  format: "esm",
  platform: "browser",
  target: ["chrome110", "firefox115", "safari16"],
  minify: true,
  sourcemap: true,
  metafile: true,
  legalComments: "linked",
  logLevel: "warning",
  // The website kit from this repository; a site of its own installs the npm package instead.
  alias: { "quayline-client": resolve(here, "../client") },
  plugins: [minecraft({ versions: gameVersions })],
});

for (const page of pages) {
  await mkdir(join(out, page), { recursive: true });
  await cp(join(here, page, "index.html"), join(out, page, "index.html"));
}
await cp(join(here, "shared/style.css"), join(out, "style.css"));
await cp(join(here, "index.html"), join(out, "index.html"));

for (const [file, { bytes }] of Object.entries(result.metafile.outputs)) {
  if (file.endsWith(".js")) console.log(`${file}  ${(bytes / 1024).toFixed(0)} KiB`);
}
if (process.env.BUNDLE_ANALYSIS) console.log(await esbuild.analyzeMetafile(result.metafile));
