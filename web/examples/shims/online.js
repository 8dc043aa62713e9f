// Stands in for the game library's online login and encryption: these pages play on offline-mode
// servers only, so a server that asks for encryption ends the connection with a clear reason.
module.exports = function (client) {
  client.once('encryption_begin', () => {
    client.emit('error', new Error('This server is in online mode: it needs a game account, which this page does not use'))
    client.end('online mode')
  })
}
module.exports.authenticate = () => Promise.reject(new Error('online login is left out of this page'))
module.exports.realmAuthenticate = module.exports.authenticate
module.exports.createCipher = () => { throw new Error('encryption is part of online login, which this page leaves out') }
module.exports.createDecipher = module.exports.createCipher
