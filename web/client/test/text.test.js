// The game's text flattened into styled runs: the forms MOTDs, chat and kick
// messages take, and what hostile servers send to stall a page.
import assert from "node:assert/strict";
import { test } from "node:test";
import { limits, toPlainText, toRuns } from "../text.js";

const gold = "#ffaa00";
const green = "#55ff55";
const red = "#ff5555";

const cases = [
  ["plain text", "A server", [{ text: "A server", style: {} }]],
  ["a colour code", "§aGreen", [{ text: "Green", style: { colour: green } }]],
  [
    "upper-case codes",
    "§AGreen§LBold",
    [
      { text: "Green", style: { colour: green } },
      { text: "Bold", style: { colour: green, bold: true } },
    ],
  ],
  [
    "a colour code ends the formatting before it",
    "§l§nBold§cRed",
    [
      { text: "Bold", style: { bold: true, underlined: true } },
      { text: "Red", style: { colour: red } },
    ],
  ],
  [
    "formatting keeps the colour",
    "§6Gold §lbold",
    [
      { text: "Gold ", style: { colour: gold } },
      { text: "bold", style: { colour: gold, bold: true } },
    ],
  ],
  [
    "§r resets",
    "§c§lRed§r plain",
    [
      { text: "Red", style: { colour: red, bold: true } },
      { text: " plain", style: {} },
    ],
  ],
  ["an unknown code is dropped, a lone § at the end too", "a§zb§", [{ text: "ab", style: {} }]],
  [
    "a component with children inheriting its style",
    { text: "Quay", color: "gold", bold: true, extra: [{ text: "line", bold: false }, " !"] },
    [
      { text: "Quay", style: { colour: gold, bold: true } },
      { text: "line", style: { colour: gold, bold: false } },
      { text: " !", style: { colour: gold, bold: true } },
    ],
  ],
  [
    "a hex colour; an unknown or inherited colour name is ignored",
    {
      text: "x",
      color: "#12AB34",
      extra: [
        { text: "y", color: "nope" },
        { text: "z", color: "constructor" },
      ],
    },
    [{ text: "xyz", style: { colour: "#12ab34" } }],
  ],
  [
    "§ codes inside a component start from its style",
    { text: "a§cb", color: "gold" },
    [
      { text: "a", style: { colour: gold } },
      { text: "b", style: { colour: red } },
    ],
  ],
  [
    "an array is one component whose first element styles the rest",
    [{ text: "A", color: "red" }, "B"],
    [{ text: "AB", style: { colour: red } }],
  ],
  [
    "a known translation with arguments",
    { translate: "chat.type.text", with: ["Alex", { text: "hi", color: "green" }] },
    [
      { text: "<Alex> ", style: {} },
      { text: "hi", style: { colour: green } },
    ],
  ],
  [
    "an unknown translation shows its key and arguments",
    { translate: "some.key", with: ["a", "b"] },
    [{ text: "some.key a b", style: {} }],
  ],
  ["an unknown key is not a pattern", { translate: "%1$s%s", with: ["a"] }, [{ text: "%1$s%s a", style: {} }]],
  ...["__proto__", "constructor", "toString", "hasOwnProperty"].map((key) => [
    `"${key}" as a translate key is an unknown key`,
    JSON.parse(`{"translate":"${key}","with":["x"]}`),
    [{ text: `${key} x`, style: {} }],
  ]),
  ["markup is text", "<img src=x onerror=alert(1)>", [{ text: "<img src=x onerror=alert(1)>", style: {} }]],
  ["nothing at all", null, []],
];

for (const [name, component, runs] of cases) {
  test(name, () => assert.deepEqual(toRuns(component), runs));
}

// Hostile input: each must come back quickly (the runner stops a file after
// 120 s) with an output no larger than the limits, cut with "…".
function translateBomb(depth) {
  let component = { text: "ha" };
  for (let i = 0; i < depth; i++) component = { translate: "chat.type.text", with: [component, component] };
  return component;
}
const hostile = [
  [
    "nesting deeper than the limit",
    (() => {
      let component = { text: "bottom" };
      for (let i = 0; i < 100000; i++) component = { text: "", extra: [component] };
      return component;
    })(),
  ],
  ["a translate bomb sharing its arguments", translateBomb(40)],
  [
    "200,000 alternating-colour components",
    { text: "", extra: Array.from({ length: 200000 }, (_, i) => ({ text: "x", color: i % 2 ? "red" : "blue" })) },
  ],
  ["a 6 MiB MOTD", "§a".repeat(1 << 20) + "x".repeat(4 << 20)],
  ["a 6 MiB MOTD of colour codes between characters", "§ax§bx".repeat(1 << 20)],
  ["1 MiB of obfuscated text", "§k" + "o".repeat(1 << 20)],
];
test("hostile text renders within the limits and says it was cut", () => {
  for (const [name, component] of hostile) {
    const runs = toRuns(component);
    const text = runs.map((run) => run.text).join("");
    assert.ok(text.length <= limits.maxChars + 1, `${name}: ${text.length} characters`);
    assert.ok(runs.length <= limits.maxComponents + 1, `${name}: ${runs.length} runs`);
    assert.ok(text.endsWith("…"), `${name}: not marked as cut`);
  }
});

test("a translate bomb as servers send it expands nothing: its key is not a pattern", () => {
  const bomb = Array(24).fill('{"translate":"%1$s%1$s%1$s","with":[').join("") + '"x"' + Array(24).fill("]}").join("");
  assert.ok(bomb.length < 1024);
  assert.equal(toPlainText(JSON.parse(bomb)), Array(24).fill("%1$s%1$s%1$s").join(" ") + " x");
});

test("the limits can be set per call", () => {
  assert.equal(toPlainText("abcdef", { maxChars: 3 }), "abc…");
  assert.equal(toPlainText({ text: "a", extra: ["b", "c", "d"] }, { maxComponents: 3 }), "ab…");
  assert.equal(toPlainText({ text: "a", extra: [{ text: "b", extra: ["c"] }] }, { maxDepth: 1 }), "ab…");
  assert.equal(toPlainText("abc", { maxChars: 3 }), "abc");
});
