// Server addresses as players type them: "host", "host:port", "[v6]:port",
// "[v6]" or a bare IPv6 literal, with the game's default port 25565.

export const defaultPort = 25565;

// { host, port }; throws a TypeError naming what is wrong, so that a form can
// show it. Host names are not checked further: the bridge's check does that.
export function parseAddress(text, { port: fallback = defaultPort } = {}) {
  const value = String(text ?? "").trim();
  if (value === "") throw new TypeError("Enter a server address.");
  if (/[\s/?#@]/.test(value)) throw new TypeError(`"${value}" is not a server address.`);
  let host = value;
  let port = null;
  const bracketed = /^\[([^\]]*)\](?::([^:]*))?$/.exec(value);
  if (bracketed) {
    [, host, port = null] = bracketed;
    if (!host.includes(":")) throw new TypeError(`"${value}": only an IPv6 address goes in brackets.`);
  } else if (value.startsWith("[")) {
    throw new TypeError(`"${value}" is not an address: a "]" is missing or misplaced.`);
  } else if (value.indexOf(":") === value.lastIndexOf(":") && value.includes(":")) {
    [host, port] = value.split(":");
  }
  // Anything else with colons is a bare IPv6 literal, which takes no port.
  if (host === "") throw new TypeError(`"${value}" has no host before its port.`);
  if (port === null) return { host, port: fallback };
  if (!/^[0-9]{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535) {
    throw new TypeError(`"${value}": the port must be a number from 1 to 65535.`);
  }
  return { host, port: Number(port) };
}

// The address as a player would type it back: IPv6 in brackets, the port left
// out when it is the default.
export function formatAddress({ host, port = defaultPort }) {
  const shown = host.includes(":") ? `[${host}]` : host;
  return port === defaultPort ? shown : `${shown}:${port}`;
}
