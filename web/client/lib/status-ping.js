// The game's status ping through a relay: what a server list shows. Holds the
// few pieces of the game's protocol that it needs.
import { abortReason, anySignal, timeoutSignal } from "./abort.js";
import { BridgeError, variantHint } from "./errors.js";

const statusProtocolVersion = 769; // any version may ask for the status

function varInt(value) {
  const bytes = [];
  let rest = value >>> 0;
  do {
    bytes.push((rest & 0x7f) | (rest > 0x7f ? 0x80 : 0));
    rest >>>= 7;
  } while (rest);
  return bytes;
}

function packet(id, ...fields) {
  const body = [...varInt(id)];
  for (const field of fields) body.push(...field);
  return new Uint8Array([...varInt(body.length), ...body]);
}

function handshakePacket(host, port, nextState) {
  const name = new TextEncoder().encode(host);
  return packet(
    0x00,
    varInt(statusProtocolVersion),
    varInt(name.length),
    name,
    [(port >> 8) & 0xff, port & 0xff],
    varInt(nextState),
  );
}

// An answer that breaks the game's protocol: the server answered, wrongly.
class OutOfProtocol extends Error {}

function readVarInt(bytes, offset) {
  let value = 0;
  for (let i = 0; i < 5; i++) {
    if (offset + i >= bytes.length) return null;
    value |= (bytes[offset + i] & 0x7f) << (7 * i);
    if (!(bytes[offset + i] & 0x80)) return { value: value >>> 0, next: offset + i + 1 };
  }
  throw new OutOfProtocol("malformed VarInt");
}

function readString(bytes) {
  const length = readVarInt(bytes, 0);
  if (!length || length.next + length.value > bytes.length) throw new OutOfProtocol("a string past its packet");
  return new TextDecoder().decode(bytes.subarray(length.next, length.next + length.value));
}

// A status answer is at most 32767 characters of JSON (up to 4 bytes each).
const statusPacketLimit = 4 * 32767 + 16;

// Uncompressed packets (status never uses compression) from a byte stream.
export function packetReader(readable) {
  const reader = readable.getReader();
  let buffered = new Uint8Array(0);
  return {
    async next() {
      for (;;) {
        const length = readVarInt(buffered, 0);
        if (length && length.value > statusPacketLimit)
          throw new OutOfProtocol(`a status packet of ${length.value} bytes`);
        if (length && buffered.length >= length.next + length.value) {
          const body = buffered.subarray(length.next, length.next + length.value);
          buffered = buffered.subarray(length.next + length.value);
          const id = readVarInt(body, 0);
          if (!id) throw new OutOfProtocol("an empty packet");
          return { id: id.value, body: body.subarray(id.next) };
        }
        const { value, done } = await reader.read();
        if (done) {
          // Bytes that end mid-packet were an answer, though not the game's.
          if (buffered.length) throw new OutOfProtocol("the answer ended in the middle of a packet");
          throw new Error("the relay ended before the server answered");
        }
        const joined = new Uint8Array(buffered.length + value.length);
        joined.set(buffered);
        joined.set(value, buffered.length);
        buffered = joined;
      }
    },
  };
}

function parseStatus(text) {
  let status;
  try {
    status = JSON.parse(text);
  } catch (error) {
    throw new OutOfProtocol(`a status answer that is not JSON (${error.message})`);
  }
  if (status === null || typeof status !== "object" || Array.isArray(status))
    throw new OutOfProtocol("a status answer that is not a JSON object");
  return status;
}

// How long a finished ping waits for its relay to end before it gives its turn back.
const closeWaitMs = 1000;

// Pings host:port over the relay socket that openSocket(signal) returns:
// resolves to the server's status object plus latencyMs, the round trip of the
// ping packet; rejects with a BridgeError, or the signal's reason.
export async function statusPing(openSocket, host, port, { signal, timeoutMs }) {
  const timeout = timeoutSignal(timeoutMs, "the status ping timed out");
  const socket = openSocket(anySignal([signal, timeout.signal]));
  const reader = packetReader(socket.readable);
  try {
    socket.write(handshakePacket(String(host), Number(port), 1));
    socket.write(packet(0x00));
    await socket.opened;
    const response = await reader.next();
    if (response.id !== 0x00) throw new OutOfProtocol(`unexpected status packet ${response.id}`);
    const status = parseStatus(readString(response.body));
    const sent = Date.now();
    socket.write(packet(0x01, new Uint8Array(8)));
    const pong = await reader.next();
    if (pong.id === 0x01) status.latencyMs = Date.now() - sent;
    return status;
  } catch (error) {
    if (signal?.aborted) throw abortReason(signal);
    if (error instanceof BridgeError) throw error;
    // A server that answered out of protocol is up: say so, not that it did not answer.
    // (A partial answer that time ran out on is still no answer.)
    if (error instanceof OutOfProtocol && !timeout.signal.aborted)
      throw new BridgeError("invalid_status_answer", { cause: error });
    throw new BridgeError("connection_failed", { hint: variantHint("connection_failed", "ping"), cause: error });
  } finally {
    timeout.clear();
    socket.close();
    // The bridge frees the relay's slot as it ends: give the turn back then,
    // or after a moment if the close handshake hangs.
    let wait;
    await Promise.race([
      socket.closed,
      new Promise((resolve) => {
        wait = setTimeout(resolve, closeWaitMs);
      }),
    ]);
    clearTimeout(wait);
  }
}
