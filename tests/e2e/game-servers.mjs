// Offline-mode game servers for the end-to-end test, on every address of the "internet" namespace:
// "one" on port 25565 (reached by name and by IPv6 literal), "two" on 25570 (reached through an
// SRV record) and "slow" on 25575, which takes a moment to answer a ping so that pings overlap.
// All answer the server list ping with their own MOTD, players and favicon; they also take logins
// and echo chat to everyone, like a vanilla server's chat. Prints "ready" once all listen; ends on
// SIGTERM.
import mc from 'minecraft-protocol'
import { readFileSync } from 'node:fs'
import { gameVersion } from '../../web/examples/shared/version.js'
const favicon = 'data:image/png;base64,' + readFileSync(new URL('./fixtures/server-icon.png', import.meta.url)).toString('base64')
const sample = [
  { name: 'Alex', id: '8667ba71-b85a-4004-af54-457a9734eed7' },
  { name: 'Steve', id: 'ec561538-f3fd-461d-aff5-086b22154bce' }
]

export const servers = {
  one: {
    port: 25565,
    motd: {
      text: '',
      extra: [
        { text: 'Quayline ', color: 'gold', bold: true },
        { text: 'Test Server', color: 'aqua' },
        { text: '\n§aGreen §cRed §nunderlined§r §7and plain' }
      ]
    },
    motdText: 'Quayline Test Server\nGreen Red underlined and plain'
  },
  two: {
    port: 25570,
    motd: '§6SRV §fserver on port §e25570',
    motdText: 'SRV server on port 25570'
  },
  slow: {
    port: 25575,
    motd: 'Slow to answer',
    motdText: 'Slow to answer',
    answerDelayMs: 300
  }
}

function start ({ port, motd, answerDelayMs = 0 }) {
  const server = mc.createServer({
    host: '::',
    port,
    version: gameVersion,
    'online-mode': false,
    maxPlayers: 20,
    favicon,
    motdMsg: typeof motd === 'string' ? undefined : motd,
    motd: typeof motd === 'string' ? motd : '',
    beforePing: (response, client, answer) => {
      response.players.online = sample.length
      response.players.sample = sample
      setTimeout(() => answer(null, response), answerDelayMs)
    }
  })
  server.on('playerJoin', (client) => join(server, client))
  return new Promise((resolve) => server.on('listening', () => resolve(server)))
}

function say (server, message, position = 1) {
  const packet = { message: JSON.stringify(message), position, sender: '00000000-0000-0000-0000-000000000000' }
  for (const client of Object.values(server.clients)) client.write('chat', packet)
}

function join (server, client) {
  client.write('login', {
    ...loginPacket,
    entityId: client.id,
    isHardcore: false,
    gameMode: 0,
    previousGameMode: -1,
    worldName: 'minecraft:overworld',
    hashedSeed: [0, 0],
    maxPlayers: server.maxPlayers,
    viewDistance: 10,
    reducedDebugInfo: false,
    enableRespawnScreen: true,
    isDebug: false,
    isFlat: true
  })
  say(server, { translate: 'multiplayer.player.joined', with: [client.username], color: 'yellow' })
  client.on('chat', ({ message }) => say(server, { translate: 'chat.type.text', with: [client.username, message] }, 0))
  client.on('end', () => say(server, { translate: 'multiplayer.player.left', with: [client.username], color: 'yellow' }))
}

const { default: minecraftData } = await import('minecraft-data')
const loginPacket = minecraftData(gameVersion).loginPacket

if (import.meta.url === `file://${process.argv[1]}`) {
  const running = await Promise.all(Object.values(servers).map(start))
  console.log('ready')
  process.on('SIGTERM', () => { for (const server of running) server.close(); process.exit(0) })
}
