// Node's zlib for a page bundle (quayline-client/esbuild), done by pako: the
// synchronous and callback forms the game library and its NBT reader use.
// Inflating stops at maxOutputLength (8 MiB unless the caller gives less, the
// most the game puts in one packet) with a RangeError, as Node's does, so no
// input can make the page allocate without bound.
import { Deflate, Inflate } from "pako";
import { Buffer } from "buffer";

export const defaultMaxOutputLength = 8388608;
export const constants = Object.freeze({
  Z_NO_FLUSH: 0,
  Z_PARTIAL_FLUSH: 1,
  Z_SYNC_FLUSH: 2,
  Z_FULL_FLUSH: 3,
  Z_FINISH: 4,
});
export const { Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_FINISH } = constants;

function bytes(data) {
  if (typeof data === "string") return Buffer.from(data);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError("zlib: the data must be a string, Buffer, TypedArray, DataView or ArrayBuffer");
}

// windowBits: 15 zlib, 31 gzip, 47 either (unzip), -15 raw.
function inflate(data, windowBits, options = {}) {
  const limit = options.maxOutputLength ?? defaultMaxOutputLength;
  const inflator = new Inflate({ windowBits, chunkSize: 65536 });
  const chunks = [];
  let total = 0;
  inflator.onData = (chunk) => {
    total += chunk.length;
    if (total > limit) {
      const error = new RangeError(`Cannot create a Buffer larger than ${limit} bytes`);
      error.code = "ERR_BUFFER_TOO_LARGE";
      throw error;
    }
    chunks.push(chunk);
  };
  // A sync flush takes a stream that stops short of its end, as Node does
  // with finishFlush: Z_SYNC_FLUSH.
  const flush = options.finishFlush === Z_SYNC_FLUSH ? Z_SYNC_FLUSH : Z_FINISH;
  inflator.push(bytes(data), flush);
  if (inflator.err) {
    // pako says "buffer error" where zlib ran out of input
    const truncated = inflator.msg === "buffer error";
    const error = new Error(truncated ? "unexpected end of file" : inflator.msg || "invalid compressed data");
    error.code = truncated ? "Z_BUF_ERROR" : "Z_DATA_ERROR";
    throw error;
  }
  if (!inflator.ended) {
    if (flush === Z_FINISH) {
      const error = new Error("unexpected end of file");
      error.code = "Z_BUF_ERROR";
      throw error;
    }
    // What a partly filled output chunk holds: pako hands over full chunks only.
    const { output, next_out: filled } = inflator.strm;
    if (filled) inflator.onData(output.subarray(0, filled));
  }
  return Buffer.concat(chunks, total);
}

function deflate(data, windowBits, options = {}) {
  const deflator = new Deflate({ windowBits, level: options.level ?? -1 });
  deflator.push(bytes(data), Z_FINISH);
  if (deflator.err) throw new Error(deflator.msg);
  const result = deflator.result;
  return Buffer.from(result.buffer, result.byteOffset, result.byteLength);
}

export const inflateSync = (data, options) => inflate(data, 15, options);
export const gunzipSync = (data, options) => inflate(data, 31, options);
export const unzipSync = (data, options) => inflate(data, 47, options);
export const inflateRawSync = (data, options) => inflate(data, -15, options);
export const deflateSync = (data, options) => deflate(data, 15, options);
export const gzipSync = (data, options) => deflate(data, 31, options);
export const deflateRawSync = (data, options) => deflate(data, -15, options);

// The callback forms run on a later microtask, as a page cannot run them on
// another thread; their work is bounded as above.
function later(sync) {
  return (data, options, callback) => {
    if (typeof options === "function") [options, callback] = [{}, options];
    let result;
    let failure = null;
    try {
      result = sync(data, options);
    } catch (error) {
      failure = error;
    }
    queueMicrotask(() => (failure ? callback(failure) : callback(null, result)));
  };
}

export const inflateAsync = later(inflateSync);
export { inflateAsync as inflate };
export const gunzip = later(gunzipSync);
export const unzip = later(unzipSync);
export const inflateRaw = later(inflateRawSync);
export const deflateAsync = later(deflateSync);
export { deflateAsync as deflate };
export const gzip = later(gzipSync);
export const deflateRaw = later(deflateRawSync);

// Streams (createGunzip and the like) are not provided: nothing a game page
// runs needs them.
function noStreams(name) {
  return () => {
    throw new Error(`zlib.${name} is not available in a page: use the synchronous or callback forms`);
  };
}
export const createInflate = noStreams("createInflate");
export const createGunzip = noStreams("createGunzip");
export const createUnzip = noStreams("createUnzip");
export const createDeflate = noStreams("createDeflate");
export const createGzip = noStreams("createGzip");

export default {
  constants,
  defaultMaxOutputLength,
  Z_NO_FLUSH,
  Z_SYNC_FLUSH,
  Z_FULL_FLUSH,
  Z_FINISH,
  inflateSync,
  gunzipSync,
  unzipSync,
  inflateRawSync,
  deflateSync,
  gzipSync,
  deflateRawSync,
  inflate: inflateAsync,
  gunzip,
  unzip,
  inflateRaw,
  deflate: deflateAsync,
  gzip,
  deflateRaw,
  createInflate,
  createGunzip,
  createUnzip,
  createDeflate,
  createGzip,
};
