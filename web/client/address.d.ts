export interface Address {
  host: string;
  port: number;
}
export const defaultPort: 25565;
/** "host", "host:port", "[v6]:port", "[v6]" or a bare IPv6 literal; throws a TypeError with a reason to show. */
export function parseAddress(text: string, options?: { port?: number }): Address;
export function formatAddress(address: { host: string; port?: number }): string;
