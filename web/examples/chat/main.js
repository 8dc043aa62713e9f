// Chat: logs in to an offline-mode server under a player name, shows the chat and system messages
// the server sends, and sends what the player types.
import { createBridge, errorText, mountBridgePanel } from '../shared/bridge-panel.js'
import { joinServer } from '../shared/game.js'
import { parseAddress } from 'quayline-client/address'
import { toNodes } from 'quayline-client/text'
import { gameVersion } from '../shared/version.js'

const bridge = createBridge()
const joinForm = document.getElementById('join')
const sayForm = document.getElementById('say')
const log = document.getElementById('log')
const connectButton = document.getElementById('connect')
const leaveButton = document.getElementById('leave')

const query = new URLSearchParams(location.search)
if (query.has('server')) joinForm.elements.address.value = query.get('server')
if (query.has('name')) joinForm.elements.username.value = query.get('name')

let usable = false
let client = null

mountBridgePanel(document.getElementById('bridge'), bridge, (status) => {
  usable = status.running && status.paired
  updateButtons()
})

function updateButtons () {
  connectButton.disabled = !usable || client !== null
  leaveButton.disabled = client === null
  const inGame = client?.state === 'play'
  sayForm.elements.message.disabled = !inGame
  sayForm.querySelector('button').disabled = !inGame
}

// Lines wait for the next frame and go in together: reading the log's scroll
// position forces a layout, so it is read once per frame, not once per line.
// The log keeps the last maxLines lines, and a frame adds at most that many.
const maxLines = 500
let pending = []
function addLine (content, kind) {
  if (pending.length === 0) requestAnimationFrame(flushLines)
  pending.push({ content, kind })
  if (pending.length > 2 * maxLines) pending = pending.slice(-maxLines)
}

function flushLines () {
  const atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4
  const fragment = document.createDocumentFragment()
  for (const { content, kind } of pending.slice(-maxLines)) {
    const line = document.createElement('p')
    if (kind) line.className = kind
    line.appendChild(typeof content === 'string' ? document.createTextNode(content) : toNodes(content))
    fragment.appendChild(line)
  }
  pending = []
  log.appendChild(fragment)
  while (log.childElementCount > maxLines) log.firstElementChild.remove()
  if (atBottom) log.scrollTop = log.scrollHeight
}

function parseComponent (text) {
  try { return JSON.parse(text) } catch { return text }
}

joinForm.addEventListener('submit', (event) => {
  event.preventDefault()
  if (!usable || client) return
  let address
  try {
    address = parseAddress(joinForm.elements.address.value)
  } catch (err) {
    addLine(err.message, 'problem')
    return
  }
  const { host, port } = address
  const username = joinForm.elements.username.value.trim()
  addLine(`Joining ${host}:${port} as ${username} (game version ${gameVersion})…`, 'system')
  const game = joinServer(bridge, host, port, username)
  client = game
  updateButtons()

  game.on('login', () => {
    addLine(`Joined ${host}:${port}.`, 'system')
    updateButtons()
    sayForm.elements.message.focus()
  })
  // Chat and system messages of this game version: position 0 is chat, 1 a system message,
  // 2 the line above the hotbar, which a chat page shows as a system message too.
  game.on('chat', (packet) => {
    addLine(parseComponent(packet.message), packet.position === 0 ? '' : 'system')
  })
  game.on('kick_disconnect', (packet) => addLine(['Disconnected: ', parseComponent(packet.reason)], 'problem'))
  game.on('disconnect', (packet) => addLine(['Disconnected: ', parseComponent(packet.reason)], 'problem'))
  game.on('error', (err) => addLine(`Connection problem: ${errorText(err)}`, 'problem'))
  game.on('end', () => {
    if (client !== game) return
    addLine('Left the server.', 'system')
    client = null
    updateButtons()
  })
})

leaveButton.addEventListener('click', () => client?.end('left'))

sayForm.addEventListener('submit', (event) => {
  event.preventDefault()
  const text = sayForm.elements.message.value.trim()
  if (!text || client?.state !== 'play') return
  client.chat(text)
  sayForm.reset()
})

