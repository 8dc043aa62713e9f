// Node's net for a page bundle (quayline-client/esbuild): a TCP connection is
// a relay through the Quayline bridge on the player's computer, with the
// bridge's default URL and the token stored by pairing (new Bridge()). The
// duplex emits "connect" once the relay is open, or "error" with the bridge's
// BridgeError. Pages that pass a Bridge of their own use
// quayline-client/minecraft, which connects through it.
import { Duplex } from "readable-stream";
import { Bridge } from "../quayline-client.js";

let bridge = null;

export function connect(portOrOptions, host) {
  const { port, host: to } = typeof portOrOptions === "object" ? portOrOptions : { port: portOrOptions, host };
  bridge ??= new Bridge();
  return bridge.socket(to ?? "localhost", Number(port)).toDuplex(Duplex);
}
export const createConnection = connect;

export function isIPv4(text) {
  return /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/.test(text);
}
export function isIPv6(text) {
  try {
    return typeof text === "string" && text.includes(":") && new URL(`http://[${text}]/`).hostname !== "";
  } catch {
    return false;
  }
}
export const isIP = (text) => (isIPv4(text) ? 4 : isIPv6(text) ? 6 : 0);

export default { connect, createConnection, isIP, isIPv4, isIPv6 };
