// Runs tasks at most `concurrency` at a time, the others in the order they
// came; a task whose signal aborts while it waits leaves the queue.
import { abortReason } from "./abort.js";

export class TaskQueue {
  #concurrency;
  #running = 0;
  #waiting = [];

  constructor(concurrency) {
    this.#concurrency = Math.max(1, concurrency);
  }

  async run(task, signal) {
    await this.#turn(signal);
    try {
      return await task();
    } finally {
      this.#done();
    }
  }

  #turn(signal) {
    signal?.throwIfAborted();
    if (this.#running < this.#concurrency) {
      this.#running++;
      return Promise.resolve();
    }
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        this.#waiting.splice(this.#waiting.indexOf(start), 1);
        reject(abortReason(signal));
      };
      // The finishing task hands its place over: #running stays as it is.
      const start = () => {
        signal?.removeEventListener("abort", onAbort);
        resolve();
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      this.#waiting.push(start);
    });
  }

  #done() {
    const next = this.#waiting.shift();
    if (next) next();
    else this.#running--;
  }
}
