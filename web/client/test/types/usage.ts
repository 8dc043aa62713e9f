// Compiled (never run) by types.test.js: a page's use of the package, through
// its own name, against the declarations it ships.
import {
  Bridge,
  BridgeError,
  RelaySocket,
  protocol,
  type BridgeState,
  type BridgeStatus,
  type RelayEnd,
} from "quayline-client";

declare const Duplex: new (options: object) => { pipe(destination: unknown): unknown };

export async function page(): Promise<string> {
  const bridge = new Bridge({ url: "http://127.0.0.1:25580", timeoutMs: 3000 });
  const controller = new AbortController();
  const status: BridgeStatus = await bridge.status({ signal: controller.signal });
  const state: BridgeState = status.state;
  if (state === "permission_prompt" || status.running === null) return status.error?.hint ?? "";
  if (status.staleToken || !status.paired) await bridge.pair("123456", { signal: controller.signal });
  bridge.addEventListener("change", (event) => console.log(event.status.state));
  const stop: () => void = bridge.watch(1000);
  stop();
  bridge.watch({ intervalMs: 1000, maxIntervalMs: 8000, signal: controller.signal });
  const allowed: true = await bridge.check("mc.example.net", 25565, { signal: controller.signal });
  const server = await bridge.ping("mc.example.net");
  const list = await bridge.pingAll([{ host: "a.example" }, { host: "b.example", port: 25566 }], {
    onResult: (result, index) => console.log(index, result.status?.latencyMs ?? result.error?.code),
  });
  const socket: RelaySocket = await bridge.connect("mc.example.net", 25565, { signal: AbortSignal.timeout(5000) });
  if (!socket.write(new Uint8Array([1, 2, 3]))) await socket.drained();
  const buffered: number = socket.bufferedAmount;
  socket.addEventListener("message", (event) => event.data.byteLength);
  socket.addEventListener("close", (event) => event.detail.error?.message);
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
  return `${protocol} ${allowed} ${server.latencyMs} ${chunk.value?.length} ${end.by} ${end.error?.message} ${buffered} ${list.length}`;
}
