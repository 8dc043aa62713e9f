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

// A packet by its id.
export const packet = (id, ...fields) => frame(varInt(id), ...fields);

// The handshake, asking for nextState (1 status, 2 login).
export function handshake(host, port, nextState, protocolVersion = 340) {
  const name = Buffer.from(host);
  const portBytes = Buffer.alloc(2);
  portBytes.writeUInt16BE(port);
  return packet(0, varInt(protocolVersion), varInt(name.length), name, portBytes, varInt(nextState));
}

// Reads a VarInt at offset: { value, next }, or null while its bytes have not all come.
export function readVarInt(bytes, offset = 0) {
  let value = 0;
  for (let i = 0; i < 5 && offset + i < bytes.length; i++) {
    value |= (bytes[offset + i] & 0x7f) << (7 * i);
    if (!(bytes[offset + i] & 0x80)) return { value, next: offset + i + 1 };
  }
  return null;
}

// A string field: its length, then UTF-8.
export function readString(bytes) {
  const { value, next } = readVarInt(bytes);
  return Buffer.from(bytes.subarray(next, next + value)).toString();
}

// Reads whole packets ({ id, body }) from a ReadableStream of bytes; null once it ends.
export function packets(readable) {
  const reader = readable.getReader();
  let buffered = Buffer.alloc(0);
  return async function next() {
    for (;;) {
      const length = readVarInt(buffered);
      if (length && buffered.length >= length.next + length.value) {
        const body = buffered.subarray(length.next, length.next + length.value);
        buffered = buffered.subarray(length.next + length.value);
        const id = readVarInt(body);
        return { id: id.value, body: body.subarray(id.next) };
      }
      const { value, done } = await reader.read();
      if (done) return null;
      buffered = Buffer.concat([buffered, value]);
    }
  };
}
