// The join bench's page: the kit and the game library as a site bundles them
// (quayline-client/esbuild), with a join and a ping the bench calls.
import { Bridge } from "quayline-client";
import { createClient, ping } from "quayline-client/minecraft";

const bridge = new Bridge();
let joins = 0;

window.bench = {
  // From page load (the navigation's start) to a status() that answers "ready".
  ready: bridge.status().then((status) => ({ state: status.state, ms: performance.now() })),
  firstPing: null,
  // From the call to the first play packet (the game's login packet), then leaves.
  async join(host, port, version) {
    const started = performance.now();
    const client = createClient(bridge, { host, port, version, username: `Bench${++joins}`, hideErrors: true });
    const steps = {};
    client.on("progress", ({ step }) => (steps[step] = performance.now() - started));
    const ended = new Promise((resolve) => client.once("end", resolve));
    try {
      await new Promise((resolve, reject) => {
        client.once("login", resolve);
        client.once("error", reject);
        client.once("end", () => reject(new Error("ended before joining")));
      });
      return { ms: performance.now() - started, steps };
    } finally {
      client.end("bench");
      await ended;
    }
  },
  async ping(host, port, version) {
    await ping(bridge, { host, port, version });
    return performance.now();
  },
};
