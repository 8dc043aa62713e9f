// Stands in for minecraft-protocol's transforms/framing.js in a page bundle
// (quayline-client/esbuild): the same splitter and framer, with the game's own
// bounds. A packet's length is a VarInt of at most 3 bytes (2097151 bytes at
// most); anything wider, a negative length among them, is a protocol error
// that ends the connection, where the library's splitter would wait for
// gigabytes or loop on an empty slice.
"use strict";
const { Transform } = require("readable-stream");
const { Buffer } = require("buffer");
const { endConnection, ProtocolError } = require("./protocol-error.cjs");

const maxPacketLength = 2097151;

function writeVarInt(value, buffer, offset) {
  do {
    buffer[offset++] = (value & 0x7f) | (value > 0x7f ? 0x80 : 0);
    value >>>= 7;
  } while (value);
  return offset;
}

function sizeOfVarInt(value) {
  let size = 1;
  while (value > 0x7f) {
    value >>>= 7;
    size++;
  }
  return size;
}

// { value, size } of the length at offset, null while incomplete; throws when
// it is wider than 3 bytes.
function readLength(buffer, offset) {
  let value = 0;
  for (let i = 0; i < 3; i++) {
    if (offset + i >= buffer.length) return null;
    const byte = buffer[offset + i];
    value |= (byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) return { value, size: i + 1 };
  }
  throw new ProtocolError(`a packet length wider than 21 bits (more than ${maxPacketLength} bytes, or negative)`);
}

class Splitter extends Transform {
  constructor() {
    super();
    this.chunks = [];
    this.length = 0;
    this.needed = 0; // bytes to wait for before looking again
    this.failed = false;
    this.recognizeLegacyPing = false; // a page is a client: it never sees the legacy ping
    endConnection.track(this);
  }

  _transform(chunk, _encoding, callback) {
    if (this.failed) return callback();
    this.chunks.push(chunk);
    this.length += chunk.length;
    if (this.length < this.needed) return callback();
    let buffer = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks, this.length);
    let offset = 0;
    try {
      for (;;) {
        const header = readLength(buffer, offset);
        if (!header) {
          this.needed = buffer.length - offset + 1;
          break;
        }
        const end = offset + header.size + header.value;
        if (end > buffer.length) {
          this.needed = end - offset;
          break;
        }
        this.push(buffer.subarray(offset + header.size, end));
        offset = end;
      }
    } catch (error) {
      this.failed = true;
      this.chunks = [];
      endConnection(this);
      return callback(error);
    }
    buffer = buffer.subarray(offset);
    this.chunks = buffer.length ? [buffer] : [];
    this.length = buffer.length;
    callback();
  }
}

class Framer extends Transform {
  _transform(chunk, _encoding, callback) {
    if (chunk.length > maxPacketLength)
      return callback(new ProtocolError(`a packet of ${chunk.length} bytes is longer than the game allows`));
    const buffer = Buffer.alloc(sizeOfVarInt(chunk.length) + chunk.length);
    chunk.copy(buffer, writeVarInt(chunk.length, buffer, 0));
    this.push(buffer);
    callback();
  }
}

module.exports = {
  createSplitter: () => new Splitter(),
  createFramer: () => new Framer(),
  maxPacketLength,
  readLength,
  writeVarInt,
  sizeOfVarInt,
};
