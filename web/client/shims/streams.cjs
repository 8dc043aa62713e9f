// Node's streams for a page bundle (quayline-client/esbuild): the Duplex and
// Transform that the game library, protodef and the kit build on, with Node's
// behaviour for what they use of them: "data" in the order pushed, pipe with
// backpressure (a write that returns false pauses the source until "drain"),
// unpipe (a source left without a destination pauses, keeping what comes),
// ends passed on through pipes, "finish", "end", then "close" once both sides
// are done, destroy with "error" then "close", and a Transform that holds its
// writer back while what it pushed is not read. A fraction of readable-stream's
// size; left out: read(n) and the "readable" event, cork, setEncoding,
// async iteration and the helpers (pipeline, finished, from, compose).
"use strict";
const EventEmitter = require("events");
const { Buffer } = require("buffer");

// Node defers these to process.nextTick; a page has microtasks.
const later = (task) => globalThis.queueMicrotask(task);
const noop = () => {};

function streamError(code, message) {
  const error = new Error(message);
  error.code = code;
  return error;
}

// A byte stream counts bytes and carries Buffers; an object stream counts objects.
function sizeOf(state, chunk) {
  return state.objectMode ? 1 : chunk.length;
}
function asChunk(state, chunk, encoding) {
  if (state.objectMode) return chunk;
  if (typeof chunk === "string") return Buffer.from(chunk, encoding || "utf8");
  if (chunk instanceof Uint8Array && !Buffer.isBuffer(chunk))
    return Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength);
  if (!Buffer.isBuffer(chunk)) throw new TypeError("a byte stream takes a string, Buffer or Uint8Array");
  return chunk;
}

function sideState(objectMode, highWaterMark) {
  return { objectMode: Boolean(objectMode), highWaterMark: highWaterMark ?? (objectMode ? 16 : 16384), length: 0 };
}

class Duplex extends EventEmitter {
  constructor(options = {}) {
    super();
    const objectMode = Boolean(options.objectMode);
    this._readableState = Object.assign(
      sideState(objectMode || options.readableObjectMode, options.readableHighWaterMark ?? options.highWaterMark),
      {
        buffer: [],
        flowing: null,
        ended: false,
        endEmitted: false,
        endDone: false,
        reading: false,
        emitting: false,
        pipes: [],
      },
    );
    this._writableState = Object.assign(
      sideState(objectMode || options.writableObjectMode, options.writableHighWaterMark ?? options.highWaterMark),
      {
        queue: [],
        writing: false,
        clearing: false,
        ending: false,
        finalStarted: false,
        finished: false,
        finishDone: false,
        needDrain: false,
      },
    );
    this.destroyed = false;
    this.allowHalfOpen = options.allowHalfOpen !== false;
    for (const name of ["read", "write", "final", "destroy", "transform", "flush"])
      if (typeof options[name] === "function") this[`_${name}`] = options[name];
  }

  get readable() {
    return !this.destroyed && !this._readableState.endEmitted && this._readableState.open !== false;
  }

  set readable(open) {
    this._readableState.open = Boolean(open);
  }

  get writable() {
    return !this.destroyed && !this._writableState.ending && this._writableState.open !== false;
  }

  set writable(open) {
    this._writableState.open = Boolean(open);
  }

  // Readable side

  on(event, listener) {
    super.on(event, listener);
    if (event === "data" && this._readableState.flowing !== false) this.resume();
    return this;
  }

  addListener(event, listener) {
    return this.on(event, listener);
  }

  push(chunk, encoding) {
    const state = this._readableState;
    if (this.destroyed) return false;
    if (chunk === null) {
      state.ended = true;
      state.reading = false;
      this._flow();
      return false;
    }
    if (state.ended) {
      this.destroy(streamError("ERR_STREAM_PUSH_AFTER_EOF", "stream.push() after EOF"));
      return false;
    }
    chunk = asChunk(state, chunk, encoding);
    state.reading = false;
    if (state.flowing && state.buffer.length === 0 && !state.emitting) this.emit("data", chunk);
    else {
      state.buffer.push(chunk);
      state.length += sizeOf(state, chunk);
      if (state.flowing && !state.emitting) this._flow();
    }
    return state.length < state.highWaterMark;
  }

  _read() {
    throw streamError("ERR_METHOD_NOT_IMPLEMENTED", "The _read() method is not implemented");
  }

  // Hands out what is buffered while flowing; then ends, or asks for more.
  _flow() {
    const state = this._readableState;
    if (state.emitting) return;
    state.emitting = true;
    try {
      while (state.flowing && state.buffer.length && !this.destroyed) {
        const chunk = state.buffer.shift();
        state.length -= sizeOf(state, chunk);
        this.emit("data", chunk);
      }
    } finally {
      state.emitting = false;
    }
    if (!state.flowing || state.buffer.length || this.destroyed) return;
    if (state.ended) this._endReadable();
    else if (!state.reading && state.length < state.highWaterMark) {
      state.reading = true;
      this._read(state.highWaterMark);
    }
  }

  _endReadable() {
    const state = this._readableState;
    if (state.endEmitted) return;
    state.endEmitted = true;
    later(() => {
      if (this.destroyed) return;
      state.endDone = true;
      this.emit("end");
      if (this._writableState.finishDone) this.destroy();
      else if (!this.allowHalfOpen) this.end();
    });
  }

  resume() {
    const state = this._readableState;
    if (!state.flowing) {
      state.flowing = true;
      later(() => this._flow());
      this.emit("resume");
    }
    return this;
  }

  pause() {
    const state = this._readableState;
    if (state.flowing !== false) {
      state.flowing = false;
      this.emit("pause");
    }
    return this;
  }

  isPaused() {
    return this._readableState.flowing === false;
  }

  pipe(destination, { end = true } = {}) {
    const state = this._readableState;
    let waiting = false;
    const ondata = (chunk) => {
      if (destination.write(chunk) === false && !waiting) {
        waiting = true;
        this.pause();
      }
    };
    const ondrain = () => {
      if (!waiting) return;
      waiting = false;
      this.resume();
    };
    const onend = () => {
      if (end) destination.end();
    };
    // A destination that fails or closes is taken off the pipe.
    const onerror = () => this.unpipe(destination);
    const cleanup = () => {
      this.removeListener("data", ondata);
      this.removeListener("end", onend);
      destination.removeListener("drain", ondrain);
      destination.removeListener("error", onerror);
      destination.removeListener("close", onerror);
      destination.removeListener("finish", onerror);
    };
    state.pipes.push({ destination, cleanup });
    this.on("data", ondata);
    this.once("end", onend);
    destination.on("drain", ondrain);
    destination.prependListener("error", onerror);
    destination.once("close", onerror);
    destination.once("finish", onerror);
    destination.emit("pipe", this);
    if (!state.flowing) this.resume();
    return destination;
  }

  unpipe(destination) {
    const state = this._readableState;
    const taken = state.pipes.filter((pipe) => destination === undefined || pipe.destination === destination);
    if (taken.length === 0) return this;
    state.pipes = state.pipes.filter((pipe) => !taken.includes(pipe));
    if (state.pipes.length === 0) this.pause();
    for (const pipe of taken) {
      pipe.cleanup();
      pipe.destination.emit("unpipe", this);
    }
    return this;
  }

  // Writable side

  write(chunk, encoding, callback) {
    if (typeof encoding === "function") [encoding, callback] = [null, encoding];
    callback ??= noop;
    const state = this._writableState;
    let error = null;
    if (state.ending) error = streamError("ERR_STREAM_WRITE_AFTER_END", "write after end");
    else if (this.destroyed)
      error = streamError("ERR_STREAM_DESTROYED", "Cannot call write after a stream was destroyed");
    if (error) {
      later(() => callback(error));
      if (!this.destroyed) this.destroy(error);
      return false;
    }
    chunk = asChunk(state, chunk, encoding);
    state.length += sizeOf(state, chunk);
    const below = state.length < state.highWaterMark;
    if (!below) state.needDrain = true;
    state.queue.push([chunk, encoding, callback]);
    this._clearQueue();
    return below;
  }

  // Writes what is queued, one at a time; a write that completes at once lets the next one go.
  _clearQueue() {
    const state = this._writableState;
    if (state.clearing) return;
    state.clearing = true;
    try {
      while (!state.writing && state.queue.length && !this.destroyed) {
        const [chunk, encoding, callback] = state.queue.shift();
        state.writing = true;
        let done = false;
        this._write(chunk, encoding || "buffer", (error) => {
          if (done) return;
          done = true;
          state.writing = false;
          state.length -= sizeOf(state, chunk);
          if (callback !== noop) later(() => callback(error ?? null));
          if (error) {
            this.destroy(error);
            return;
          }
          if (state.needDrain && state.length === 0) {
            state.needDrain = false;
            later(() => this.emit("drain"));
          }
          if (!state.clearing) this._clearQueue();
        });
      }
    } finally {
      state.clearing = false;
    }
    this._maybeFinish();
  }

  _write() {
    throw streamError("ERR_METHOD_NOT_IMPLEMENTED", "The _write() method is not implemented");
  }

  end(chunk, encoding, callback) {
    if (typeof chunk === "function") [chunk, encoding, callback] = [null, null, chunk];
    else if (typeof encoding === "function") [encoding, callback] = [null, encoding];
    const state = this._writableState;
    if (chunk !== null && chunk !== undefined && !state.ending) this.write(chunk, encoding);
    if (callback) {
      if (state.finished) later(callback);
      else this.once("finish", () => callback());
    }
    if (!state.ending) {
      state.ending = true;
      this._maybeFinish();
    }
    return this;
  }

  _maybeFinish() {
    const state = this._writableState;
    if (!state.ending || state.finalStarted || state.writing || state.queue.length || this.destroyed) return;
    state.finalStarted = true;
    const finish = (error) => {
      if (error) return this.destroy(error);
      state.finished = true;
      later(() => {
        if (this.destroyed) return;
        state.finishDone = true;
        this.emit("finish");
        if (this._readableState.endDone) this.destroy();
      });
    };
    if (this._final) this._final(finish);
    else finish();
  }

  // Both sides

  destroy(error, callback) {
    if (this.destroyed) {
      if (callback) later(() => callback(error ?? null));
      return this;
    }
    this.destroyed = true;
    this._destroy(error ?? null, (failure) => {
      later(() => {
        if (failure) this.emit("error", failure);
        this.emit("close");
        callback?.(failure ?? null);
      });
    });
    return this;
  }

  _destroy(error, callback) {
    callback(error);
  }
}

class Transform extends Duplex {
  constructor(options) {
    super(options);
    this._heldCallback = null;
  }

  // A transform's writer waits while what it pushed is not read.
  _write(chunk, encoding, callback) {
    const state = this._readableState;
    const before = state.length;
    this._transform(chunk, encoding, (error, value) => {
      if (error) return callback(error);
      if (value !== null && value !== undefined) this.push(value);
      if (this._writableState.ending || state.length === before || state.length < state.highWaterMark) callback();
      else this._heldCallback = callback;
    });
  }

  _read() {
    const callback = this._heldCallback;
    if (!callback) return;
    this._heldCallback = null;
    callback();
  }

  _final(callback) {
    const end = () => {
      this.push(null);
      callback();
    };
    if (typeof this._flush !== "function" || this.destroyed) return end();
    this._flush((error, value) => {
      if (error) return callback(error);
      if (value !== null && value !== undefined) this.push(value);
      end();
    });
  }

  _transform() {
    throw streamError("ERR_METHOD_NOT_IMPLEMENTED", "The _transform() method is not implemented");
  }
}

class PassThrough extends Transform {
  _transform(chunk, _encoding, callback) {
    callback(null, chunk);
  }
}

// One side only: the other starts finished.
class Readable extends Duplex {
  constructor(options) {
    super(options);
    Object.assign(this._writableState, { ending: true, finalStarted: true, finished: true, finishDone: true });
  }
}
class Writable extends Duplex {
  constructor(options) {
    super(options);
    Object.assign(this._readableState, { ended: true, endEmitted: true, endDone: true });
  }
}

const Stream = Duplex;
Object.assign(Stream, { Readable, Writable, Duplex, Transform, PassThrough, Stream });

module.exports = { Stream, Readable, Writable, Duplex, Transform, PassThrough };
