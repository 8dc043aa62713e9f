// The game library's connection through the bridge: minecraft-protocol's `connect` option receives
// its client before any byte is sent; the page opens a relay socket and hands the client the
// socket's Node-style duplex stream, which the library reads and writes like a TCP socket. The
// duplex announces "connect" once the relay is open (the library then sends its handshake), or
// fails with the bridge's BridgeError.
import { Duplex } from 'readable-stream'
import ping from 'minecraft-protocol/src/ping.js'
import createClient from 'minecraft-protocol/src/createClient.js'
import { gameVersion } from './version.js'


// Status of a server: { version, players, description, favicon, latency }, as the server answers
// the game's server list ping. The ping gives up after timeoutMs. Resolves or rejects only once its
// relay has closed, so that a caller counting pings counts the bridge's relays.
export async function pingServer (bridge, host, port, { signal, timeoutMs = 10000 } = {}) {
  let socket = null
  try {
    return await ping({
      host,
      port,
      version: gameVersion,
      closeTimeout: timeoutMs,
      noPongTimeout: timeoutMs / 2,
      connect: (client) => {
        socket = bridge.socket(host, port, { signal })
        client.setSocket(socket.toDuplex(Duplex))
      }
    })
  } finally {
    socket?.close()
    await socket?.closed
  }
}

// A logged-in player on an offline-mode server (no account: the name is the player's choice).
export function joinServer (bridge, host, port, username, { signal } = {}) {
  return createClient({
    host,
    port,
    username,
    auth: 'offline',
    version: gameVersion,
    hideErrors: true,
    connect: (client) => client.setSocket(bridge.socket(host, port, { signal }).toDuplex(Duplex))
  })
}
