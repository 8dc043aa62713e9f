import type { Bridge } from "./quayline-client.js";

/** The game versions whose protocol data the bundle holds (given to quayline-client/esbuild). */
export const gameVersions: readonly string[];
/** The minecraft-protocol release the bundle was built with. */
export const libraryVersion: string;

export interface ClientOptions {
  host: string;
  port?: number;
  /** The player's name; with account, the account's is used instead. */
  username?: string;
  /** Log in with the player's game account in the bridge (Bridge.account()), for online-mode servers. */
  account?: boolean;
  /** one of gameVersions; the first by default */
  version?: string;
  auth?: "offline";
  signal?: AbortSignal;
  [option: string]: unknown;
}

/**
 * minecraft-protocol's client: an EventEmitter with write(), chat(), end() and the game's packets as events.
 * Besides the library's events: "progress" ({ step: "connecting" | "logging_in" | "joining" }) as the
 * join goes on, and "error" with a BridgeError ("kicked", "bridge_stopped", "server_closed",
 * "network_failed") before "end" when the game ends other than by the page.
 */
export interface GameClient {
  readonly state: string;
  readonly username: string;
  on(event: string, listener: (...args: any[]) => void): this;
  once(event: string, listener: (...args: any[]) => void): this;
  off(event: string, listener: (...args: any[]) => void): this;
  write(name: string, params: object): void;
  chat(message: string): void;
  end(reason?: string): void;
}

export interface ServerStatus {
  version: { name: string; protocol: number };
  players: { max: number; online: number; sample?: { name: string; id: string }[] };
  description: unknown;
  favicon?: string;
  latency: number;
}

export function createClient(bridge: Bridge, options: ClientOptions): GameClient;
export function ping(
  bridge: Bridge,
  options: { host: string; port?: number; version?: string; timeoutMs?: number; signal?: AbortSignal },
): Promise<ServerStatus>;
