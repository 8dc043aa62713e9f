// What the page's bounded transforms do when a server breaks the game's
// protocol: the connection ends (its socket is destroyed, so the client sees
// "end" and a ping stops waiting) besides the "error" the library reports.
"use strict";

class ProtocolError extends Error {
  constructor(message) {
    super(`the server broke the game's protocol: ${message}`);
    this.name = "ProtocolError";
    this.code = "game_protocol_error";
  }
}

const source = Symbol("source");

// Destroys the stream at the start of the pipe chain that feeds `stream`.
function endConnection(stream) {
  let first = stream;
  while (first[source]) first = first[source];
  if (first !== stream) first.destroy();
}
endConnection.track = (stream) =>
  stream.on("pipe", (from) => {
    stream[source] = from;
  });

module.exports = { ProtocolError, endConnection };
