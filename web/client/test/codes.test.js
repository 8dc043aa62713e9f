// The error codes are written once, in lib/codes.js: the bridge's reply table,
// the declarations' union and the README's table must say the same.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { bridgeOnlyCodes, errorCodes } from "../lib/codes.js";
import { differences } from "../scripts/error-codes.js";

const replyTable = join(dirname(fileURLToPath(import.meta.url)), "../../../src/reply/reply.cpp");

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
