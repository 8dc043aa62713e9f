// The bounded framing, decompression and zlib that a page bundle gets in place
// of the game library's (quayline-client/esbuild), fed what hostile servers send.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { PassThrough } from "node:stream";
import { test } from "node:test";
import * as nodeZlib from "node:zlib";
import * as pageZlib from "../shims/zlib.js";
import * as webZlib from "../shims/web-zlib.js";
import { frame, varInt } from "../../testing/packets.js";

const require = createRequire(import.meta.url);
const { createSplitter, createFramer, maxPacketLength } = require("../shims/framing.cjs");

// Pipes a socket stand-in into `stream`, writes the chunks and gives back the
// packets it passed on, the error it raised and whether the socket was destroyed,
// once `settled` holds for them (work done off the thread takes its time) or 20 s passed.
async function feed(stream, chunks, settled = () => true) {
  const socket = new PassThrough();
  const packets = [];
  let error = null;
  stream.on("data", (packet) => packets.push(Buffer.from(packet)));
  stream.on("error", (err) => {
    error = err;
  });
  socket.pipe(stream);
  for (const chunk of chunks) socket.write(chunk);
  const until = Date.now() + 20000;
  do await new Promise((resolve) => setTimeout(resolve, 20));
  while (!settled({ packets, error }) && Date.now() < until);
  return { packets, error, destroyed: socket.destroyed };
}

// A zlib stream of `size` zero bytes, made without holding them all.
function zeros(size) {
  const deflate = nodeZlib.createDeflate({ level: 9 });
  const chunk = Buffer.alloc(1 << 20);
  const out = [];
  deflate.on("data", (data) => out.push(data));
  for (let i = 0; i < size / chunk.length; i++) deflate.write(chunk);
  return new Promise((resolve) => deflate.end(() => resolve(Buffer.concat(out))));
}

test("the splitter cuts packets out of any chunking", async () => {
  const stream = Buffer.concat([frame(Buffer.from("a")), frame(Buffer.alloc(300, 7)), frame(Buffer.from("end"))]);
  for (const chunks of [
    [stream],
    [...stream].map((byte) => Buffer.from([byte])),
    [stream.subarray(0, 2), stream.subarray(2, 200), stream.subarray(200)],
  ]) {
    const { packets, error } = await feed(createSplitter(), chunks);
    assert.equal(error, null);
    assert.deepEqual(
      packets.map((packet) => packet.length),
      [1, 300, 3],
    );
  }
});

test("a length wider than the game allows, negative ones too, ends the connection", async () => {
  for (const header of [
    [0xfb, 0xff, 0xff, 0xff, 0x0f],
    [0x80, 0x80, 0x80, 0x01],
    [0xff, 0xff, 0xff, 0xff, 0x07],
  ]) {
    const { packets, error, destroyed } = await feed(createSplitter(), [
      frame(Buffer.from("ok")),
      Buffer.from(header),
      Buffer.alloc(64),
    ]);
    assert.deepEqual(packets.map(String), ["ok"]);
    assert.match(error?.message ?? "", /wider than 21 bits/, Buffer.from(header).toString("hex"));
    assert.ok(destroyed, "the socket was not destroyed");
  }
  // The largest length the game allows is taken: the splitter waits for its bytes.
  const { error, destroyed } = await feed(createSplitter(), [varInt(maxPacketLength), Buffer.alloc(1000)]);
  assert.equal(error, null);
  assert.ok(!destroyed);
});

test("the framer refuses a packet longer than the game allows", async () => {
  const { packets } = await feed(createFramer(), [Buffer.from("hi")]);
  assert.deepEqual(packets, [Buffer.from([2, 0x68, 0x69])]);
  const { error } = await feed(createFramer(), [Buffer.alloc(maxPacketLength + 1)]);
  assert.match(error?.message ?? "", /longer than the game allows/);
});

// The page's compression over the browser's (de)compression streams and the
// kit's own streams, bundled as a page gets it; and over Node's zlib and
// readable-stream.
async function pageCompression() {
  const { outputFiles } = await esbuild.build({
    entryPoints: [fileURLToPath(new URL("../shims/compression.cjs", import.meta.url))],
    bundle: true,
    platform: "node",
    format: "cjs",
    write: false,
    logLevel: "silent",
    alias: {
      zlib: fileURLToPath(new URL("../shims/web-zlib.js", import.meta.url)),
      "readable-stream": fileURLToPath(new URL("../shims/streams.cjs", import.meta.url)),
    },
  });
  const module = { exports: {} };
  new Function("module", "exports", "require", outputFiles[0].text)(module, module.exports, require);
  return module.exports;
}

test("compressed packets round-trip, and a packet over a limit ends the connection", async () => {
  const bomb = await zeros(64 << 20);
  for (const [zlibName, { createCompressor, createDecompressor }] of [
    ["the browser's streams", await pageCompression()],
    ["Node's zlib", require("../shims/compression.cjs")],
  ]) {
    const big = Buffer.alloc(5000, "x");
    const compressed = [];
    const compressor = createCompressor(256);
    compressor.on("data", (data) => compressed.push(data));
    compressor.write(Buffer.from("small"));
    compressor.end(big);
    await new Promise((resolve) => compressor.on("end", resolve));
    const { packets, error } = await feed(createDecompressor(256), compressed, ({ packets }) => packets.length === 2);
    assert.equal(error, null, zlibName);
    assert.deepEqual(packets, [Buffer.from("small"), big], zlibName);

    for (const [name, chunk, reason] of [
      ["a declared size over 8 MiB", Buffer.concat([varInt(512 << 20), bomb]), /declares 536870912 bytes/],
      ["a negative declared size", Buffer.concat([Buffer.from([0xfb, 0xff, 0xff, 0xff, 0x0f]), bomb]), /declares/],
      ["64 MiB behind a declared 8 MiB", Buffer.concat([varInt(8 << 20), bomb]), /does not inflate to its declared/],
      [
        "data shorter than declared",
        Buffer.concat([varInt(10), nodeZlib.deflateSync(Buffer.from("short"))]),
        /inflates to 5 bytes, not its declared 10/,
      ],
      ["data that is not zlib", Buffer.concat([varInt(10), Buffer.from("not zlib at all")]), /does not inflate/],
    ]) {
      const result = await feed(
        createDecompressor(256),
        [chunk, Buffer.concat([varInt(0), Buffer.from("after")])],
        ({ error }) => error,
      );
      assert.match(result.error?.message ?? "", reason, `${zlibName}: ${name}`);
      assert.deepEqual(result.packets, [], `${zlibName}: ${name}`);
      assert.ok(result.destroyed, `${zlibName}: ${name}: the socket was not destroyed`);
    }
  }
});

test("the page's zlib inflates what Node's deflates, and Node's what it deflates", () => {
  const data = Buffer.from("the game's packets ".repeat(1000));
  for (const [deflate, inflate] of [
    ["deflateSync", "inflateSync"],
    ["gzipSync", "gunzipSync"],
    ["deflateRawSync", "inflateRawSync"],
    ["deflateSync", "unzipSync"],
    ["gzipSync", "unzipSync"],
  ]) {
    assert.deepEqual(pageZlib[inflate](nodeZlib[deflate](data)), data, `Node ${deflate}, page ${inflate}`);
    assert.deepEqual(nodeZlib[inflate](pageZlib[deflate](data)), data, `page ${deflate}, Node ${inflate}`);
  }
  // A stream cut short: an error, unless the caller asks for a sync flush as the game library does.
  const cut = nodeZlib.deflateSync(data).subarray(0, 40);
  assert.throws(
    () => pageZlib.unzipSync(cut),
    (error) => error.code === "Z_BUF_ERROR",
  );
  assert.ok(pageZlib.unzipSync(cut, { finishFlush: pageZlib.Z_SYNC_FLUSH }).length > 0);
  assert.throws(
    () => pageZlib.inflateSync(Buffer.from("not zlib")),
    (error) => error.code === "Z_DATA_ERROR",
  );
});

test("the page's zlib stops at its output limit", async () => {
  const bomb = await zeros(64 << 20);
  for (const inflate of ["inflateSync", "unzipSync"]) {
    assert.throws(
      () => pageZlib[inflate](bomb),
      (error) => error instanceof RangeError && error.code === "ERR_BUFFER_TOO_LARGE",
      inflate,
    );
  }
  assert.throws(
    () => pageZlib.inflateSync(nodeZlib.deflateSync(Buffer.alloc(1001)), { maxOutputLength: 1000 }),
    RangeError,
  );
  assert.equal(pageZlib.inflateSync(nodeZlib.deflateSync(Buffer.alloc(1000)), { maxOutputLength: 1000 }).length, 1000);
  const result = await new Promise((resolve) => pageZlib.unzip(bomb, (error, value) => resolve({ error, value })));
  assert.ok(result.error instanceof RangeError && result.value === undefined);
});

test("the zlib of a page that needs no synchronous forms: the browser's streams, bounded", async () => {
  const call = (name, ...args) =>
    new Promise((resolve) => webZlib[name](...args, (error, value) => resolve({ error, value })));
  const data = Buffer.from("the game's packets ".repeat(1000));
  // Every browser the kit supports has "deflate-raw"; Node has it from 21.2 on.
  const hasRaw = (() => {
    try {
      return Boolean(new DecompressionStream("deflate-raw"));
    } catch {
      return false;
    }
  })();
  for (const [deflate, inflate] of [
    ["deflate", "inflate"],
    ["gzip", "gunzip"],
    ...(hasRaw ? [["deflateRaw", "inflateRaw"]] : []),
    ["deflate", "unzip"],
    ["gzip", "unzip"],
  ]) {
    assert.deepEqual(
      (await call(inflate, nodeZlib[`${deflate}Sync`](data))).value,
      data,
      `Node ${deflate}, page ${inflate}`,
    );
    const { value } = await call(deflate, data);
    assert.deepEqual(nodeZlib[`${inflate}Sync`](value), data, `page ${deflate}, Node ${inflate}`);
  }
  for (const broken of [nodeZlib.deflateSync(data).subarray(0, 40), Buffer.from("not zlib")]) {
    const { error } = await call("inflate", broken);
    assert.equal(error?.code, "Z_DATA_ERROR");
  }
  const bomb = await zeros(64 << 20);
  for (const inflate of ["inflate", "unzip"]) {
    const { error, value } = await call(inflate, bomb);
    assert.ok(error instanceof RangeError && error.code === "ERR_BUFFER_TOO_LARGE" && value === undefined, inflate);
  }
  assert.ok((await call("inflate", nodeZlib.deflateSync(Buffer.alloc(1001)), { maxOutputLength: 1000 })).error);
  assert.equal(
    (await call("inflate", nodeZlib.deflateSync(Buffer.alloc(1000)), { maxOutputLength: 1000 })).value.length,
    1000,
  );
  assert.throws(() => webZlib.inflateSync(data), /not available in this page: use the callback form/);
});
