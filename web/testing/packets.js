// The game protocol's framing, for tests that write a server's or a page's bytes by hand.

// A VarInt: seven bits a byte, lowest first, the top bit set on every byte but the last.
export const varInt = (value) => {
  const bytes = [];
  do {
    bytes.push((value & 0x7f) | (value > 0x7f ? 0x80 : 0));
    value >>>= 7;
  } while (value);
  return Buffer.from(bytes);
};

// A packet: the parts behind their total length.
export const frame = (...parts) => {
  const body = Buffer.concat(parts);
  return Buffer.concat([varInt(body.length), body]);
};
