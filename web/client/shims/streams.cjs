// Node's streams for a page bundle (quayline-client/esbuild): the game library
// and protodef build on Transform and Duplex only, so these come from
// readable-stream's own modules, without the rest of its package (pipeline,
// compose, the stream operators and promises, web stream adapters).
"use strict";
const { Buffer } = require("buffer");
const { Stream } = require("readable-stream/lib/internal/streams/legacy.js");
const Duplex = require("readable-stream/lib/internal/streams/duplex.js");
const Transform = require("readable-stream/lib/internal/streams/transform.js");
const PassThrough = require("readable-stream/lib/internal/streams/passthrough.js");
const Readable = require("readable-stream/lib/internal/streams/readable.js");
const Writable = require("readable-stream/lib/internal/streams/writable.js");

// What readable-stream's index adds to the base class, and its modules call.
Stream._isUint8Array = (value) => value instanceof Uint8Array;
Stream._uint8ArrayToBuffer = (chunk) => Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength);
Object.assign(Stream, { Readable, Writable, Duplex, Transform, PassThrough, Stream });

module.exports = { Stream, Readable, Writable, Duplex, Transform, PassThrough };
