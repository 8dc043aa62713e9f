export declare const protocol: "quayline-v3";
export declare const defaultUrl: "http://127.0.0.1:25580";

export type BridgeErrorCode =
  | "bridge_unreachable"
  | "network_permission_denied"
  | "permission_pending"
  | "https_required"
  | "browser_blocks_bridge"
  | "origin_rejected"
  | "pairing_required"
  | "invalid_pairing_code"
  | "pairing_code_used_up"
  | "pairing_expired"
  | "pairing_limit"
  | "pairing_save_failed"
  | "invalid_address"
  | "online_mode_server"
  | "account_not_allowed"
  | "account_name_mismatch"
  | "account_version_unsupported"
  | "session_multiplayer_disabled"
  | "session_banned"
  | "session_rate_limited"
  | "session_unavailable"
  | "login_packet_malformed"
  | "server_key_invalid"
  | "server_address_unavailable"
  | "private_address_not_allowed"
  | "connection_failed"
  | "too_many_connections"
  | "connection_failed_or_busy"
  | "relay_overflow"
  | "online_play_unavailable"
  | "account_signed_out"
  | "invalid_permission_code"
  | "permission_expired"
  | "account_save_failed"
  | "sign_in_declined"
  | "sign_in_expired"
  | "sign_in_no_game"
  | "sign_in_no_profile"
  | "sign_in_child_account"
  | "sign_in_no_xbox_account"
  | "sign_in_xbox_refused"
  | "sign_in_app_not_allowed"
  | "sign_in_revoked"
  | "sign_in_rate_limited"
  | "sign_in_service_error"
  | "invalid_status_answer"
  | "bridge_stopped"
  | "server_closed"
  | "kicked"
  | "network_failed"
  | "port_in_use"
  | "start_link_not_registered"
  | "start_not_allowed"
  | "unexpected_reply";

export declare class BridgeError extends Error {
  constructor(code: BridgeErrorCode, options?: { status?: number; hint?: string; cause?: unknown });
  readonly name: "BridgeError";
  /** The bridge's own error code, or one the module found out. */
  readonly code: BridgeErrorCode;
  /** The HTTP status of the bridge's answer, when there was one the page could read. */
  readonly status: number | undefined;
  /** One plain sentence to show the player. */
  readonly hint: string;
}

/**
 * What a page shows: "ready" (running and paired), "unpaired", "stale_token"
 * (the bridge no longer knows the stored token), "not_running", "blocked" (the
 * browser's local-network permission was refused), "permission_prompt" (the
 * browser is waiting for the player's answer), "insecure_page" (a plain-http
 * page other than localhost), "refused" (the bridge refuses this website),
 * "browser_blocked" (Quayline runs, but this browser blocks the page's
 * requests to it: WebKit on a secure page), "unexpected_reply" (another
 * program answers on the bridge's port).
 */
export type BridgeState =
  | "ready"
  | "unpaired"
  | "stale_token"
  | "not_running"
  | "blocked"
  | "permission_prompt"
  | "insecure_page"
  | "refused"
  | "browser_blocked"
  | "unexpected_reply";

export interface BridgeStatus {
  state: BridgeState;
  /** null when the browser did not let the page ask (blocked, prompt, insecure page). */
  running: boolean | null;
  paired: boolean;
  /** "quayline-v3" when running and paired, else null. */
  protocol: string | null;
  /** A token is stored but the bridge no longer accepts it. */
  staleToken: boolean;
  /** Why the page is not running and paired, when it is not. */
  error?: BridgeError;
}

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface BridgeOptions {
  /** Default "http://127.0.0.1:25580"; never localhost. */
  url?: string;
  /** Where the token is kept; default localStorage (memory when there is none). */
  storage?: StorageLike | null;
  /** Default "quaylineToken". */
  storageKey?: string;
  /** Time limit of each HTTP request to the bridge; default 5000. */
  timeoutMs?: number;
  /** WebSocket class; default the global one (Node: e.g. the ws package). */
  WebSocket?: new (url: string) => WebSocket;
  /** fetch function; default the global one. */
  fetch?: typeof fetch;
  /** Bytes written and not yet sent at which write() returns false; default 1 MiB. */
  highWaterMark?: number;
  /** Bytes received and not yet read at which a relay ends with relay_overflow; default 16 MiB. */
  readLimit?: number;
  /** Pings of this Bridge that run at once; default 6. */
  pingConcurrency?: number;
}

export interface WatchOptions {
  /** Between polls while ready; default 2000. */
  intervalMs?: number;
  /** The longest wait between polls while not ready (it doubles up to this); default 3 × intervalMs. */
  maxIntervalMs?: number;
  signal?: AbortSignal;
}

export interface PingResult {
  host: string;
  port: number | string;
  status?: ServerStatus;
  error?: BridgeError;
}

export interface BridgeChangeEvent extends Event {
  readonly status: BridgeStatus;
}

export interface ServerStatus {
  version?: { name: string; protocol: number };
  players?: { max: number; online: number; sample?: { name: string; id: string }[] };
  description?: unknown;
  favicon?: string;
  /** Round trip of the ping packet, in milliseconds. */
  latencyMs?: number;
  [key: string]: unknown;
}

/** The player's game account as the bridge shows it to this website; never a token. */
export interface Account {
  state: "unavailable" | "signed_out" | "signing_in" | "not_allowed" | "ready";
  /** ready: the profile's name and id (32 hexadecimal digits). */
  name?: string;
  id?: string;
  /** signing_in, to the website that started the sign-in: what the player enters where. */
  signIn?: SignInCode;
  /** not_allowed: a permission code for this website is shown on the bridge's console. */
  permissionAsked?: boolean;
  /** unavailable: online_play_unavailable; signed_out: why the last sign-in failed, if it did. */
  error?: BridgeError;
}

export interface SignInCode {
  verificationUri: string;
  userCode: string;
  /** Seconds left before the code expires. */
  expiresIn: number;
}

export declare class Bridge extends EventTarget {
  constructor(options?: BridgeOptions);
  /** The stored token, or null. Never log it. */
  readonly token: string | null;
  /** Never throws, but rejects with the signal's reason once it aborts. */
  status(options?: { signal?: AbortSignal }): Promise<BridgeStatus>;
  /** Trims and checks six digits before asking; stores the token. */
  pair(code: string | number, options?: { signal?: AbortSignal }): Promise<{ protocol: string }>;
  /** Drops the stored token (the bridge keeps its pairing). */
  forget(): void;
  /** The game account as the bridge shows it to this website. */
  account(options?: { signal?: AbortSignal }): Promise<Account>;
  /** Starts the sign-in; resolves once the player has signed in, rejects with a BridgeError naming why not. */
  signIn(options?: {
    signal?: AbortSignal;
    onCode?: (code: SignInCode) => void;
    intervalMs?: number;
  }): Promise<Account>;
  /** Without a code: asks for a permission code on the bridge's console. With it: allows this website. */
  allowAccount(code?: string | number | null, options?: { signal?: AbortSignal }): Promise<Account>;
  /** "quayline://start": the link an installed Quayline starts from. */
  readonly startUrl: string;
  /**
   * Follows startUrl as a link click would (call it from a click) and resolves with the status once the
   * bridge answers; after timeoutMs (default 30000) rejects with start_not_allowed when the page
   * lost the focus meanwhile (the browser asked), else start_link_not_registered.
   */
  start(options?: { signal?: AbortSignal; timeoutMs?: number }): Promise<BridgeStatus>;
  /** Resolves true when the bridge would relay to host:port; rejects with a BridgeError. */
  check(host: string, port?: number | string, options?: { signal?: AbortSignal }): Promise<true>;
  /** Polls while the page is visible, one poll for all tabs of the site; dispatches "change" events. Returns a stop function. */
  watch(options?: WatchOptions | number): () => void;
  addEventListener(
    type: "change",
    listener: (event: BridgeChangeEvent) => void,
    options?: boolean | AddEventListenerOptions,
  ): void;
  addEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions,
  ): void;
  /** A relay socket, returned at once; writes wait until it is open. With account, the bridge logs in with the player's account. */
  socket(host: string, port?: number | string, options?: { signal?: AbortSignal; account?: boolean }): RelaySocket;
  /** The relay socket once open; rejects with a BridgeError that says why not. */
  connect(
    host: string,
    port?: number | string,
    options?: { signal?: AbortSignal; account?: boolean },
  ): Promise<RelaySocket>;
  /** The game's status ping through the relay. */
  ping(
    host: string,
    port?: number | string,
    options?: { signal?: AbortSignal; timeoutMs?: number },
  ): Promise<ServerStatus>;
  /** Pings every server, pingConcurrency at a time; results in the list's order. */
  pingAll(
    servers: { host: string; port?: number | string }[],
    options?: { signal?: AbortSignal; timeoutMs?: number; onResult?: (result: PingResult, index: number) => void },
  ): Promise<PingResult[]>;
}

export interface RelayEnd {
  /** "page": closed or aborted by this page; "bridge": ended by the bridge or the game server. */
  by: "page" | "bridge";
  /** WebSocket close code: 1006 when the connection dropped without a close frame. */
  code: number;
  reason: string;
  /** Why the relay never opened, or relay_overflow when the page read too slowly. */
  error?: BridgeError | DOMException;
}

export type RelayMessageEvent = MessageEvent<Uint8Array>;

export declare class RelaySocket extends EventTarget {
  /** Resolves with the socket once the relay is open; rejects with a BridgeError that says why not. */
  readonly opened: Promise<RelaySocket>;
  /** Resolves when the relay has ended, with why. */
  readonly closed: Promise<RelayEnd>;
  readonly isOpen: boolean;
  /** Bytes written and not yet sent. */
  readonly bufferedAmount: number;
  /**
   * Sends bytes as one binary message; queued in order until the relay opens.
   * False once bufferedAmount reaches the high-water mark (wait for drained()) and once the relay has ended.
   */
  write(data: Uint8Array | ArrayBuffer | ArrayBufferView): boolean;
  /** Resolves once bufferedAmount is under the high-water mark; rejects once the relay has ended. */
  drained(): Promise<void>;
  close(): void;
  /** Bytes from the game server, from the first whenever it is taken (unless "message" listeners came first). */
  readonly readable: ReadableStream<Uint8Array>;
  readonly writable: WritableStream<Uint8Array | ArrayBuffer | ArrayBufferView>;
  /** A Node-style duplex (pass the Duplex class of your bundle) that emits "connect" once open; it takes readable. */
  toDuplex<D>(Duplex: new (options: object) => D, options?: { beforeEnd?: () => Promise<void> | void }): D;
  addEventListener(
    type: "message",
    listener: (event: RelayMessageEvent) => void,
    options?: boolean | AddEventListenerOptions,
  ): void;
  addEventListener(type: "open", listener: (event: Event) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(
    type: "close",
    listener: (event: CustomEvent<RelayEnd>) => void,
    options?: boolean | AddEventListenerOptions,
  ): void;
  addEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions,
  ): void;
}
