// Server addresses as players type them.
import assert from "node:assert/strict";
import { test } from "node:test";
import { formatAddress, parseAddress } from "../address.js";

test("the forms players type", () => {
  for (const [typed, host, port] of [
    ["mc.example.net", "mc.example.net", 25565],
    ["  mc.example.net:25570 ", "mc.example.net", 25570],
    ["1.2.3.4:1", "1.2.3.4", 1],
    ["[2a00::4]:65535", "2a00::4", 65535],
    ["[2a00::4]", "2a00::4", 25565],
    ["2a00::4", "2a00::4", 25565],
    ["::1", "::1", 25565],
  ]) {
    assert.deepEqual(parseAddress(typed), { host, port }, typed);
    assert.deepEqual(parseAddress(formatAddress({ host, port })), { host, port }, `${typed} formatted back`);
  }
  assert.deepEqual(parseAddress("mc.example.net", { port: 25566 }), { host: "mc.example.net", port: 25566 });
});

test("what is not an address is refused with a reason", () => {
  for (const [typed, reason] of [
    ["", /Enter a server address/],
    ["host:0", /port must be/],
    ["host:65536", /port must be/],
    ["host:25565x", /port must be/],
    ["host:", /port must be/],
    [":25565", /no host/],
    ["[1.2.3.4]:25565", /only an IPv6/],
    ["[2a00::4", /"\]" is missing/],
    ["[2a00::4]:", /port must be/],
    ["https://mc.example.net", /not a server address/],
    ["user@mc.example.net", /not a server address/],
  ]) {
    assert.throws(
      () => parseAddress(typed),
      (error) => error instanceof TypeError && reason.test(error.message),
      typed,
    );
  }
});

test("a default port is left out when formatting", () => {
  assert.equal(formatAddress({ host: "mc.example.net" }), "mc.example.net");
  assert.equal(formatAddress({ host: "2a00::4", port: 25570 }), "[2a00::4]:25570");
});
