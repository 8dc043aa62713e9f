// The error codes are written once, in lib/codes.js: the bridge's reply table,
// the declarations' union, the README's table of codes and its table of the
// wire must say the same.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { bridgeOnlyCodes, errorCodes } from "../lib/codes.js";
import { differences } from "../scripts/error-codes.js";

const here = dirname(fileURLToPath(import.meta.url));
const replyTable = join(here, "../../../src/reply/reply.cpp");
const readme = join(here, "../README.md");

// Boost.Beast's names of the statuses the bridge answers with.
const statusOfName = {
  bad_request: 400,
  unauthorized: 401,
  forbidden: 403,
  not_found: 404,
  method_not_allowed: 405,
  conflict: 409,
  too_many_requests: 429,
  internal_server_error: 500,
  bad_gateway: 502,
  service_unavailable: 503,
};

// [code, status] of every row of the bridge's table of error replies.
function bridgeReplies() {
  const rows = [...readFileSync(replyTable, "utf8").matchAll(/\{failure::\w+, status::(\w+), "(\w+)"\}/g)];
  assert.ok(rows.length > 0, `no rows found in ${replyTable}`);
  return rows.map(([, name, code]) => {
    assert.ok(name in statusOfName, `src/reply/reply.cpp uses status::${name}: add its number to statusOfName here`);
    return [code, statusOfName[name]];
  });
}

test("the bridge's reply table sends only codes of lib/codes.js, with the statuses written there", () => {
  const replies = bridgeReplies();
  const wrong = [];
  for (const [code, status] of replies) {
    if (code in bridgeOnlyCodes) {
      if (bridgeOnlyCodes[code] !== status)
        wrong.push(`${code}: the bridge answers ${status}, bridgeOnlyCodes says ${bridgeOnlyCodes[code]}`);
    } else if (!(code in errorCodes)) {
      wrong.push(
        `${code} (${status}) is in src/reply/reply.cpp but not in web/client/lib/codes.js: add its row with when and hint`,
      );
    } else if (!errorCodes[code].statuses.includes(status)) {
      wrong.push(`${code}: the bridge answers ${status}, lib/codes.js lists [${errorCodes[code].statuses}]`);
    }
  }
  for (const [code, { statuses }] of Object.entries(errorCodes)) {
    for (const status of statuses) {
      if (!replies.some(([c, s]) => c === code && s === status))
        wrong.push(`${code}: lib/codes.js lists status ${status}, which src/reply/reply.cpp never answers with it`);
    }
  }
  assert.deepEqual(wrong, []);
});

test("the declarations' BridgeErrorCode and the README's table show lib/codes.js", () => {
  const found = differences();
  assert.deepEqual(found, [], `${found.join("\n")}\nrun: node web/client/scripts/error-codes.js --write`);
});

test("every code has a plain sentence for the player", () => {
  for (const [code, { when, hint, variants = {} }] of Object.entries(errorCodes)) {
    for (const text of [hint, ...Object.values(variants).map((variant) => variant.hint)])
      assert.match(text, /^[A-Z].*\.$/, `${code}'s hint`);
    assert.ok(when, `${code} says when it happens`);
  }
});

// The README's "The wire, for pages without the module" is written by hand: a
// code there follows the status it comes with (400 then invalid_address, or
// 400/401 then invalid_pairing_code), and a relay's Close carries 4000 + the
// status (4403 then account_name_mismatch).
function wireRows() {
  const section = /^## The wire, for pages without the module\n([\s\S]*?)(?=^## |(?![\s\S]))/m.exec(
    readFileSync(readme, "utf8"),
  );
  assert.ok(section, 'README.md has no section "The wire, for pages without the module"');
  const rows = section[1]
    .split("\n")
    .filter((line) => line.startsWith("| ") && !line.startsWith("| Request |"))
    .map((line) => line.split(/(?<!\\)\|/).slice(1, -1));
  assert.ok(rows.length > 0, "the wire's table has no rows");
  return rows;
}

// [code, error statuses, request] for every backquoted word of the answers that
// looks like a code and follows an error status, or is a code of lib/codes.js.
function wireCodes() {
  const found = [];
  for (const [request, answers] of wireRows()) {
    let statuses = [];
    for (const [, number, word] of answers.matchAll(/\b((?:[1-5]\d\d|4[1-5]\d\d)(?:\/[1-5]\d\d)*)\b|`([^`]+)`/g)) {
      if (number) {
        statuses = number.split("/").map((status) => Number(status) % 1000);
        continue;
      }
      if (!/^[a-z]+(?:_[a-z0-9]+)+$/.test(word)) continue;
      const errorStatuses = statuses.filter((status) => status >= 400);
      if (errorStatuses.length || word in errorCodes || word in bridgeOnlyCodes)
        found.push([word, errorStatuses, request.trim()]);
    }
  }
  return found;
}

test("the README's wire table: each row once, every code with a status the bridge answers it with", () => {
  const requests = wireRows().map(([request]) => request.trim());
  assert.deepEqual(
    requests.filter((request, index) => requests.indexOf(request) !== index),
    [],
    "rows of the wire's table written twice",
  );
  const wrong = [];
  const shown = new Set();
  for (const [code, statuses, request] of wireCodes()) {
    const allowed = code in bridgeOnlyCodes ? [bridgeOnlyCodes[code]] : errorCodes[code]?.statuses;
    if (!allowed) wrong.push(`${request}: ${code} is not in lib/codes.js`);
    else if (!statuses.length) wrong.push(`${request}: ${code} has no error status before it`);
    for (const status of statuses) {
      if (allowed && !allowed.includes(status))
        wrong.push(`${request}: ${code} with ${status}, lib/codes.js: [${allowed}]`);
      shown.add(`${code} ${status}`);
    }
  }
  // Every code the bridge sends, with each of its statuses.
  const sent = [
    ...Object.entries(errorCodes).flatMap(([code, { statuses }]) => statuses.map((status) => [code, status])),
    ...Object.entries(bridgeOnlyCodes),
  ];
  for (const [code, status] of sent)
    if (!shown.has(`${code} ${status}`)) wrong.push(`${code} ${status} is not in the wire's table`);
  assert.deepEqual(wrong, []);
});

test("the README's table of states names the declarations' BridgeState, in its order", () => {
  const union = /export type BridgeState =\n((?: {2}\| "[a-z_]+"\n?)+);/.exec(
    readFileSync(join(here, "../quayline-client.d.ts"), "utf8"),
  );
  const table = /^\| `state` \| `running` \| What to show \|\n\|[-|]+\|\n((?:\|.*\|\n)+)/m.exec(
    readFileSync(readme, "utf8"),
  );
  assert.ok(union && table, "BridgeState or the README's table of states is missing");
  assert.deepEqual(
    [...table[1].matchAll(/^\| `([a-z_]+)` \|/gm)].map((match) => match[1]),
    [...union[1].matchAll(/"([a-z_]+)"/g)].map((match) => match[1]),
  );
});
