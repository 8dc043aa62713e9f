// Node's zlib for a page bundle (quayline-client/esbuild), done by the
// browser's own CompressionStream and DecompressionStream: the callback forms
// the game library's compression and its NBT reader use. The synchronous forms
// need a JavaScript inflater (shims/zlib.js, pako), which the plugin bundles
// only for a game version that reads compressed NBT synchronously (1.7).
//
// Inflating stops at maxOutputLength (8 MiB unless the caller gives less, the
// most the game puts in one packet) with a RangeError, as Node's does. A
// browser inflates all it is given at once, and deflate can grow data about a
// thousandfold, so the data goes in a slice at a time: at most a few MiB past
// the limit are ever made.
import { Buffer } from "buffer";

export const defaultMaxOutputLength = 8388608;
const sliceLength = 4096;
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

// Runs `data` through a CompressionStream or DecompressionStream, reading at most `limit` bytes out.
async function transform(stream, data, limit) {
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  const feeding = (async () => {
    for (let at = 0; at < data.length; at += sliceLength) await writer.write(data.subarray(at, at + sliceLength));
    await writer.close();
  })();
  feeding.catch(() => {});
  const chunks = [];
  let total = 0;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > limit) {
        const error = new RangeError(`Cannot create a Buffer larger than ${limit} bytes`);
        error.code = "ERR_BUFFER_TOO_LARGE";
        throw error;
      }
      chunks.push(value);
    }
    await feeding;
  } catch (error) {
    reader.cancel().catch(() => {});
    if (error instanceof RangeError) throw error;
    const failure = new Error(`invalid compressed data (${error.message})`);
    failure.code = "Z_DATA_ERROR";
    throw failure;
  }
  return Buffer.concat(chunks, total);
}

function inflater(format) {
  return (data, options = {}) => {
    const input = bytes(data);
    // unzip takes gzip or zlib, told apart by gzip's magic bytes.
    const chosen = format ?? (input[0] === 0x1f && input[1] === 0x8b ? "gzip" : "deflate");
    return transform(new DecompressionStream(chosen), input, options.maxOutputLength ?? defaultMaxOutputLength);
  };
}
const deflater = (format) => (data) => transform(new CompressionStream(format), bytes(data), Infinity);

// Node's callback form over a promise.
function callbackForm(run) {
  return (data, options, callback) => {
    if (typeof options === "function") [options, callback] = [{}, options];
    let promise;
    try {
      promise = run(data, options ?? {});
    } catch (error) {
      promise = Promise.reject(error);
    }
    promise.then(
      (result) => callback(null, result),
      (error) => callback(error),
    );
  };
}

export const inflateAsync = callbackForm(inflater("deflate"));
export { inflateAsync as inflate };
export const gunzip = callbackForm(inflater("gzip"));
export const unzip = callbackForm(inflater(null));
export const inflateRaw = callbackForm(inflater("deflate-raw"));
export const deflateAsync = callbackForm(deflater("deflate"));
export { deflateAsync as deflate };
export const gzip = callbackForm(deflater("gzip"));
export const deflateRaw = callbackForm(deflater("deflate-raw"));

function unavailable(name) {
  return () => {
    throw new Error(
      `zlib.${name} is not available in this page: use the callback form (the synchronous forms are bundled only for game version 1.7)`,
    );
  };
}
export const inflateSync = unavailable("inflateSync");
export const gunzipSync = unavailable("gunzipSync");
export const unzipSync = unavailable("unzipSync");
export const inflateRawSync = unavailable("inflateRawSync");
export const deflateSync = unavailable("deflateSync");
export const gzipSync = unavailable("gzipSync");
export const deflateRawSync = unavailable("deflateRawSync");
export const createInflate = unavailable("createInflate");
export const createGunzip = unavailable("createGunzip");
export const createUnzip = unavailable("createUnzip");
export const createDeflate = unavailable("createDeflate");
export const createGzip = unavailable("createGzip");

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
