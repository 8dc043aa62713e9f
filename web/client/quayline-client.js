// quayline-client: what a game page needs to play through the Quayline bridge
// on the player's computer. Pairing and the stored token, a status probe, the
// destination check, and a relay socket to a game server, with errors a page
// can show the player. No dependencies; runs in browsers and in Node 18+ (give
// it a WebSocket class there). The parts live in lib/, one concern each.
export { Bridge, defaultUrl, protocol } from "./lib/bridge.js";
export { BridgeError } from "./lib/errors.js";
export { RelaySocket } from "./lib/relay-socket.js";
