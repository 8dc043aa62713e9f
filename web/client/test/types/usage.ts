// Compiled (never run) by types.test.js: a page's use of the package, through
// its own name, against the declarations it ships.
import {
  Bridge,
  BridgeError,
  RelaySocket,
  protocol,
  type BridgeErrorCode,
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
  if (status.state === "not_running") {
    const started: BridgeStatus = await bridge.start({ signal: controller.signal, timeoutMs: 20000 });
    const link: string = bridge.startUrl;
    console.log(started.state, link);
  }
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

// A page that says something of its own for every code: the switch must cover
// the whole union, and no case may name a code the union lacks.
export function explain(code: BridgeErrorCode): string {
  switch (code) {
    case "bridge_unreachable":
    case "network_permission_denied":
    case "permission_pending":
    case "https_required":
    case "origin_rejected":
    case "browser_blocks_bridge":
    case "port_in_use":
      return "reach";
    case "start_link_not_registered":
    case "start_not_allowed":
      return "start";
    case "pairing_required":
    case "invalid_pairing_code":
    case "pairing_code_used_up":
    case "pairing_expired":
    case "pairing_limit":
    case "pairing_save_failed":
      return "pair";
    case "invalid_address":
    case "online_mode_server":
    case "server_address_unavailable":
    case "private_address_not_allowed":
      return "server";
    case "connection_failed":
    case "too_many_connections":
    case "connection_failed_or_busy":
    case "relay_overflow":
    case "unexpected_reply":
    case "invalid_status_answer":
      return "relay";
    case "online_play_unavailable":
    case "account_signed_out":
    case "account_not_allowed":
    case "account_name_mismatch":
    case "account_version_unsupported":
    case "session_multiplayer_disabled":
    case "session_banned":
    case "session_rate_limited":
    case "session_unavailable":
    case "login_packet_malformed":
    case "server_key_invalid":
    case "invalid_permission_code":
    case "permission_expired":
    case "account_save_failed":
    case "sign_in_declined":
    case "sign_in_expired":
    case "sign_in_no_game":
    case "sign_in_no_profile":
    case "sign_in_child_account":
    case "sign_in_no_xbox_account":
    case "sign_in_xbox_refused":
    case "sign_in_app_not_allowed":
    case "sign_in_revoked":
    case "sign_in_rate_limited":
    case "sign_in_service_error":
      return "account";
    case "bridge_stopped":
    case "server_closed":
    case "kicked":
    case "network_failed":
      return "game";
    default: {
      const unhandled: never = code;
      return unhandled;
    }
  }
}
