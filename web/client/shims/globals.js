// Globals that Node code expects, injected into a page bundle by
// quayline-client/esbuild. protodef compiles packet readers and writers at run
// time, and their code names Buffer as a true global.
import { Buffer } from "buffer";
import process from "process";
globalThis.Buffer ??= Buffer;
globalThis.process ??= process;

// The npm buffer decodes UTF-8 in JavaScript, a code point at a time: seconds
// for the megabytes a chat line may hold. The browser's TextDecoder does the
// same decoding (invalid bytes as U+FFFD) natively.
const decoder = new TextDecoder();
const toString = Buffer.prototype.toString;
Buffer.prototype.toString = function (encoding, start, end) {
  if (encoding !== undefined && !/^utf-?8$/i.test(encoding)) return toString.call(this, encoding, start, end);
  const from = Math.max(0, Math.trunc(Number(start ?? 0)) || 0);
  const to = end === undefined ? this.length : Math.min(this.length, Math.trunc(Number(end)) || 0);
  return to <= from ? "" : decoder.decode(this.subarray(from, to));
};
export { Buffer, process };
