#!/usr/bin/env node
// Writes the error codes of lib/codes.js where they are shown: the
// BridgeErrorCode union of quayline-client.d.ts and the table of the README's
// "Error codes and hints". `--write` rewrites both; without it, prints what
// differs and exits 1 when anything does (test/codes.test.js runs it so).
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { errorCodes } from "../lib/codes.js";

const packageFolder = join(dirname(fileURLToPath(import.meta.url)), "..");

export function typesUnion() {
  return `export type BridgeErrorCode =\n${Object.keys(errorCodes)
    .map((code) => `  | "${code}"`)
    .join("\n")};\n`;
}

export function readmeTable() {
  const rows = Object.entries(errorCodes).map(([code, { when, hint, variants = {} }]) => {
    const others = Object.values(variants).map((variant) => ` (${variant.when}: ${variant.hint})`);
    return `| \`${code}\` | ${when} | ${hint}${others.join("")} |`;
  });
  return ["| `code` | When | `hint` |", "|---|---|---|", ...rows].join("\n") + "\n";
}

// The places, each with the block of its file that is made from the table.
export const places = [
  {
    file: "quayline-client.d.ts",
    block: /export type BridgeErrorCode =\n(?: {2}\| "[a-z_]+"\n?)+;\n/,
    made: typesUnion,
  },
  {
    file: "README.md",
    block: /\| `code` \| When \| `hint` \|\n(?:\|.*\|\n)+/,
    made: readmeTable,
  },
];

// What differs, one line each: empty when every place shows the table.
export function differences() {
  const found = [];
  for (const { file, block, made } of places) {
    const text = readFileSync(join(packageFolder, file), "utf8");
    const match = block.exec(text);
    if (!match) {
      found.push(`${file}: the block made from lib/codes.js is missing`);
      continue;
    }
    const have = match[0].split("\n");
    const want = made().split("\n");
    for (const line of want) if (!have.includes(line)) found.push(`${file}: missing ${line}`);
    for (const line of have) if (!want.includes(line)) found.push(`${file}: not in lib/codes.js: ${line}`);
    if (!found.length && match[0] !== made()) found.push(`${file}: the codes are not in the order of lib/codes.js`);
  }
  return found;
}

function write() {
  for (const { file, block, made } of places) {
    const path = join(packageFolder, file);
    const text = readFileSync(path, "utf8");
    if (!block.test(text)) throw new Error(`${file}: no block to replace`);
    writeFileSync(
      path,
      text.replace(block, () => made()),
    );
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (process.argv.includes("--write")) write();
  else {
    const found = differences();
    for (const line of found) console.log(line);
    if (found.length) {
      console.log("run: node web/client/scripts/error-codes.js --write");
      process.exitCode = 1;
    }
  }
}
