// Stands in for minecraft-protocol's transforms/compression.js in a page
// bundle (quayline-client/esbuild). A compressed packet declares its size;
// the game allows at most 8 MiB, and the data must inflate to exactly that
// size. zlib stops inflating past the declared size, so a small packet cannot
// make the page inflate gigabytes; a packet over a limit ends the connection.
"use strict";
const { Transform } = require("readable-stream");
const { Buffer } = require("buffer");
const zlib = require("zlib");
const { writeVarInt, sizeOfVarInt } = require("./framing.cjs");
const { endConnection, ProtocolError } = require("./protocol-error.cjs");

const maxUncompressedLength = 8388608;

function readVarInt(buffer) {
  let value = 0;
  for (let i = 0; i < 5; i++) {
    if (i >= buffer.length) throw new ProtocolError("a packet ends inside its size");
    const byte = buffer[i];
    value |= (byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) return { value, size: i + 1 };
  }
  throw new ProtocolError("a VarInt longer than 5 bytes");
}

// Both directions go through zlib's callback forms, which a browser does off
// the page's own JavaScript; a Transform takes the next packet only once the
// last one is through, so packets keep their order.
class Compressor extends Transform {
  constructor(threshold = -1) {
    super();
    this.compressionThreshold = threshold;
  }

  _transform(chunk, _encoding, callback) {
    if (chunk.length < this.compressionThreshold) {
      this.push(withDeclaredLength(0, chunk));
      return callback();
    }
    zlib.deflate(chunk, (error, body) => {
      if (error) return callback(error);
      this.push(withDeclaredLength(chunk.length, body));
      callback();
    });
  }
}

function withDeclaredLength(declared, body) {
  const buffer = Buffer.alloc(sizeOfVarInt(declared) + body.length);
  Buffer.from(body.buffer, body.byteOffset, body.length).copy(buffer, writeVarInt(declared, buffer, 0));
  return buffer;
}

class Decompressor extends Transform {
  constructor(threshold = -1, hideErrors = false) {
    super();
    this.compressionThreshold = threshold;
    this.hideErrors = hideErrors;
    this.failed = false;
    endConnection.track(this);
  }

  _transform(chunk, _encoding, callback) {
    if (this.failed) return callback();
    const fail = (error) => {
      this.failed = true;
      endConnection(this);
      callback(error);
    };
    let declared;
    try {
      declared = readVarInt(chunk);
      const { value } = declared;
      if (value < 0 || value > maxUncompressedLength)
        throw new ProtocolError(`a compressed packet declares ${value >>> 0} bytes (at most ${maxUncompressedLength})`);
    } catch (error) {
      return fail(error);
    }
    const { value, size } = declared;
    if (value === 0) {
      this.push(chunk.subarray(size));
      return callback();
    }
    zlib.inflate(chunk.subarray(size), { maxOutputLength: value }, (error, inflated) => {
      if (error)
        return fail(
          new ProtocolError(`a compressed packet does not inflate to its declared ${value} bytes (${error.message})`),
        );
      if (inflated.length !== value)
        return fail(
          new ProtocolError(`a compressed packet inflates to ${inflated.length} bytes, not its declared ${value}`),
        );
      this.push(inflated);
      callback();
    });
  }
}

module.exports = {
  createCompressor: (threshold) => new Compressor(threshold),
  createDecompressor: (threshold, hideErrors) => new Decompressor(threshold, hideErrors),
  maxUncompressedLength,
};
