// Stands in for npm prismarine-chat in a page bundle (quayline-client/esbuild):
// the game library calls only processNbtMessage, which turns a chat component
// read as NBT (1.20.3 on) into the JSON text older versions send. The rest of
// that package (its message renderer, with a registry and an NBT text parser)
// is for the page to bring if it wants it.
"use strict";
const { Buffer } = require("buffer");
const nbt = require("prismarine-nbt");

// A player's id in NBT is four 32-bit integers; in JSON text, 32 hexadecimal digits.
function uuidFromIntArray(array) {
  const buffer = Buffer.alloc(16);
  array.forEach((number, index) => buffer.writeInt32BE(number, index * 4));
  return buffer.toString("hex");
}

function processNbtMessage(message) {
  if (!message || message.type === "end") return null;
  return JSON.stringify(nbt.simplify(message), (key, value) =>
    key === "id" && Array.isArray(value) ? uuidFromIntArray(value) : value,
  );
}

module.exports = { processNbtMessage };
