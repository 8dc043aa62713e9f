// Compiled (never run) by types.test.js: a page's use of the package, through
// its own name, against the declarations it ships.
import { Bridge, BridgeError, RelaySocket, protocol, type BridgeStatus, type RelayEnd } from "quayline-client";

declare const Duplex: new (options: object) => { pipe(destination: unknown): unknown };

export async function page(): Promise<string> {
  const bridge = new Bridge({ url: "http://127.0.0.1:25580", timeoutMs: 3000 });
  const status: BridgeStatus = await bridge.status();
  if (status.staleToken || !status.paired) await bridge.pair("123456");
  bridge.addEventListener("change", (event) => console.log(event.status.running));
  const stop: () => void = bridge.watch(1000);
  stop();
  const allowed: true = await bridge.check("mc.example.net", 25565);
  const server = await bridge.ping("mc.example.net");
  const socket: RelaySocket = await bridge.connect("mc.example.net", 25565, { signal: AbortSignal.timeout(5000) });
  socket.write(new Uint8Array([1, 2, 3]));
  socket.addEventListener("message", (event) => event.data.byteLength);
  const reader = socket.readable.getReader();
  const chunk = await reader.read();
  await socket.writable.getWriter().write(new Uint8Array(1));
  socket.toDuplex(Duplex).pipe(null);
  const end: RelayEnd = await socket.closed;
  try {
    await bridge.connect("mc.example.net");
  } catch (error) {
    if (error instanceof BridgeError) return `${error.code} ${error.status ?? ""} ${error.hint}`;
  }
  return `${protocol} ${allowed} ${server.latencyMs} ${chunk.value?.length} ${end.by} ${end.error?.message}`;
}
