// Stands in for npm uuid-1345 in a page bundle (quayline-client/esbuild): the
// game library turns ids between their 16 bytes and their text, and makes a
// random one for a chat session; the package's time-based and named ids (with
// the computer's network hardware and Node's crypto) a page never asks for.
"use strict";
const { Buffer } = require("buffer");

const stringify = (bytes) => {
  const hex = Buffer.from(bytes.buffer, bytes.byteOffset, 16).toString("hex");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
};
const parse = (text) => {
  const bytes = Buffer.alloc(16);
  Buffer.from(String(text).replace(/-/g, "").slice(0, 32), "hex").copy(bytes);
  return bytes;
};

class UUID {
  constructor(id) {
    if (typeof id === "string") this.ascii = id;
    else this.binary = Buffer.from(id);
  }

  toString() {
    return (this.ascii ??= stringify(this.binary));
  }

  toBuffer() {
    return Buffer.from((this.binary ??= parse(this.ascii)));
  }
}

// A version 4 id from the browser's random bytes.
UUID.v4fast = () => {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  return stringify(bytes);
};
UUID.stringify = stringify;
UUID.parse = parse;

module.exports = UUID;
