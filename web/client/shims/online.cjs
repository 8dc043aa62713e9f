// Stands in for the game library's online login and encryption in a page
// bundle (quayline-client/esbuild): they need the player's game account, which
// a page cannot use. A server in online mode asks for encryption; the client
// then fails with a BridgeError "online_mode_server" and ends.
"use strict";
const { BridgeError } = require("../quayline-client.js");

function onlineModeError() {
  return new BridgeError("online_mode_server");
}

module.exports = function refuseOnlineMode(client) {
  client.once("encryption_begin", () => {
    client.emit("error", onlineModeError());
    client.end("online mode");
  });
};
module.exports.onlineModeError = onlineModeError;
module.exports.authenticate = () => Promise.reject(onlineModeError());
module.exports.realmAuthenticate = module.exports.authenticate;
module.exports.createCipher = () => {
  throw onlineModeError();
};
module.exports.createDecipher = module.exports.createCipher;
