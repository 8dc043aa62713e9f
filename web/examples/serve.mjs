// Serves the built pages (dist/, or the folder given as the first argument) on
// http://127.0.0.1:8000 until Ctrl+C, and says which addresses to open. A page
// served from 127.0.0.1 may use the bridge over plain http.
import { access } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { serveFolder } from "../testing/static-server.js";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(process.argv[2] ?? join(here, "dist"));
const port = 8000;

try {
  await access(join(root, "index.html"));
} catch {
  console.error(`No pages in ${root}: build them first (npm run build).`);
  process.exit(1);
}
let server;
try {
  server = await serveFolder({ root, port, host: "127.0.0.1" });
} catch (error) {
  const why = error.code === "EADDRINUSE" ? `another program already uses port ${port}` : error.message;
  console.error(`Cannot serve the pages on 127.0.0.1:${port}: ${why}.`);
  process.exit(1);
}
console.log(`Serving the example pages on ${server.origin}. Open in your browser:`);
console.log(`  ${server.origin}/server-list/   the server list`);
console.log(`  ${server.origin}/chat/          the chat client`);
console.log("Keep Quayline running beside it (./scripts/run). Press Ctrl+C to stop serving.");
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, () => server.close().then(() => process.exit(0)));
}
