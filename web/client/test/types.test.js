// The shipped TypeScript declarations, compiled against a page's use of the package.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

test("quayline-client.d.ts compiles with a page's use of every export, strict", () => {
  const tsc = createRequire(import.meta.url).resolve("typescript/bin/tsc");
  const result = spawnSync(process.execPath, [tsc, "-p", join(here, "types")], { encoding: "utf8" });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});
