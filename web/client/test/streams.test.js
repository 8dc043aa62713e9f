// The streams a page bundle gets in place of readable-stream (shims/streams.cjs),
// on what the game library does with them: a chain of transforms, one of them
// asynchronous, piped from a socket; a parser swapped for another mid-stream;
// backpressure; ends, errors and closes in Node's order.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const { Duplex, Transform, Writable } = createRequire(import.meta.url)("../shims/streams.cjs");

const tick = () => new Promise((resolve) => setTimeout(resolve, 5));

// A socket stand-in: pushes what `incoming` holds when asked, records what is written.
function socket(incoming) {
  const written = [];
  let reads = 0;
  const stream = new Duplex({
    read() {
      reads++;
      while (incoming.length) if (!this.push(incoming.shift())) return;
    },
    write(chunk, _encoding, callback) {
      written.push(String(chunk));
      callback();
    },
  });
  return { stream, written, reads: () => reads };
}

const upper = () =>
  new Transform({ transform: (chunk, _encoding, callback) => callback(null, String(chunk).toUpperCase()) });
const slow = () =>
  new Transform({
    readableObjectMode: true,
    transform: (chunk, _encoding, callback) => setTimeout(() => callback(null, `<${chunk}>`), 1),
  });

function events(stream, names, seen) {
  for (const name of names) stream.on(name, () => seen.push(name));
}

test("a chain keeps the order, passes the end on, and finishes then closes every stream", async () => {
  const source = socket(["a", "b", "c", null]);
  const [first, second] = [upper(), slow()];
  const seen = [];
  const received = [];
  events(first, ["finish", "end", "close"], seen);
  second.on("data", (value) => received.push(value));
  const ended = new Promise((resolve) => second.on("end", resolve));
  source.stream.pipe(first).pipe(second);
  await ended;
  await tick();
  assert.deepEqual(received, ["<A>", "<B>", "<C>"]);
  assert.deepEqual([...seen].sort(), ["close", "end", "finish"]);
  assert.equal(seen.at(-1), "close");
  assert.ok(first.destroyed && second.destroyed);
});

test("a parser swapped mid-stream gets what came in between, the old one nothing more", async () => {
  const source = upper();
  const [before, after] = [[], []];
  const old = new Writable({ write: (chunk, _encoding, callback) => callback(before.push(String(chunk)) && null) });
  const next = new Writable({ write: (chunk, _encoding, callback) => callback(after.push(String(chunk)) && null) });
  source.pipe(old);
  source.write("one");
  await tick();
  source.unpipe(old);
  source.write("two");
  await tick();
  source.pipe(next);
  source.write("three");
  await tick();
  assert.deepEqual([before, after], [["ONE"], ["TWO", "THREE"]]);
});

test("backpressure: a slow destination pauses the chain back to the socket", async () => {
  const incoming = [...Array.from({ length: 2000 }, (_, i) => `chunk ${i} `.padEnd(100, ".")), null];
  const source = socket(incoming);
  let pending = 0;
  let most = 0;
  const sink = new Writable({
    highWaterMark: 1024,
    write(_chunk, _encoding, callback) {
      most = Math.max(most, ++pending);
      setTimeout(() => {
        pending--;
        callback();
      }, 0);
    },
  });
  const finished = new Promise((resolve) => sink.on("finish", resolve));
  source.stream.pipe(upper()).pipe(sink);
  await tick();
  // The socket stopped being read while the sink was behind: what was read fills
  // the streams' high-water marks (16 KiB each side of the transform, 16 KiB
  // of the socket, 1 KiB of the sink), about 500 chunks of 100 bytes.
  const readAtOnce = 2001 - incoming.length;
  assert.ok(readAtOnce < 600, `${readAtOnce} chunks were read at once`);
  await finished;
  assert.equal(incoming.length, 0);
  assert.equal(most, 1);
  assert.ok(source.reads() > 10);
});

test("destroy gives error then close; writes after end or destroy fail without throwing", async () => {
  const stream = upper();
  const seen = [];
  stream.on("error", (error) => seen.push(`error ${error.message}`));
  stream.on("close", () => seen.push("close"));
  stream.destroy(new Error("broken"));
  assert.equal(stream.write("x"), false);
  await tick();
  assert.deepEqual(seen, ["error broken", "close"]);

  const ended = upper();
  const errors = [];
  ended.on("error", (error) => errors.push(error.code));
  ended.resume();
  ended.end();
  ended.write("late", (error) => errors.push(`callback ${error.code}`));
  await tick();
  assert.deepEqual(errors.sort(), ["ERR_STREAM_WRITE_AFTER_END", "callback ERR_STREAM_WRITE_AFTER_END"]);
  assert.equal(ended.writable, false);
});

test("a transform whose output is not read holds its writer back", async () => {
  const stream = new Transform({
    highWaterMark: 2,
    readableObjectMode: true,
    writableObjectMode: true,
    transform: (chunk, _encoding, callback) => callback(null, chunk),
  });
  let written = 0;
  for (let i = 0; i < 10; i++) stream.write(i, () => written++);
  await tick();
  assert.ok(written <= 3, `${written} writes went through unread`);
  const read = [];
  stream.on("data", (value) => read.push(value));
  await tick();
  assert.equal(written, 10);
  assert.deepEqual(read, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
});
