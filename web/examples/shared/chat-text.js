// The game's text, as servers send it in a server list entry's MOTD, chat and kick messages: a JSON
// chat component (text, colour, formatting, extra, translate with its arguments) or plain text whose
// "§" codes set the colour (0-9, a-f) and formatting (k obfuscated, l bold, m strikethrough,
// n underlined, o italic, r reset). toRuns flattens either into runs of text with one style each;
// toNodes turns runs into DOM spans.

export const colours = {
  black: '#000000', dark_blue: '#0000aa', dark_green: '#00aa00', dark_aqua: '#00aaaa',
  dark_red: '#aa0000', dark_purple: '#aa00aa', gold: '#ffaa00', gray: '#aaaaaa',
  dark_gray: '#555555', blue: '#5555ff', green: '#55ff55', aqua: '#55ffff',
  red: '#ff5555', light_purple: '#ff55ff', yellow: '#ffff55', white: '#ffffff'
}
const colourCodes = Object.keys(colours) // in the order of the codes 0-9, a-f
const formatCodes = { k: 'obfuscated', l: 'bold', m: 'strikethrough', n: 'underlined', o: 'italic' }
const formats = Object.values(formatCodes)

// The few translation keys that servers put in chat and that a page without the game's language
// files should still read well; any other key shows its arguments after the key.
const translations = {
  'chat.type.text': '<%s> %s',
  'chat.type.announcement': '[%s] %s',
  'chat.type.emote': '* %s %s',
  'multiplayer.player.joined': '%s joined the game',
  'multiplayer.player.left': '%s left the game',
  'multiplayer.disconnect.kicked': 'Kicked by an operator',
  'multiplayer.disconnect.server_shutdown': 'Server closed'
}

// A style is { colour, bold, italic, underlined, strikethrough, obfuscated }.
export function toRuns (component, inherited = {}) {
  const runs = []
  addComponent(runs, component, inherited, 0)
  return merge(runs)
}

const maxDepth = 32 // a hostile server may nest components without end

function addComponent (runs, component, inherited, depth) {
  if (depth > maxDepth || component === null || component === undefined) return
  if (typeof component === 'string' || typeof component === 'number' || typeof component === 'boolean') {
    addCodedText(runs, String(component), inherited)
    return
  }
  if (Array.isArray(component)) {
    // An array is one component whose first element gives the style of the rest.
    if (component.length === 0) return
    const [first, ...rest] = component
    addComponent(runs, { ...(typeof first === 'object' && !Array.isArray(first) ? first : { text: first }), extra: rest }, inherited, depth + 1)
    return
  }
  if (typeof component !== 'object') return
  const style = { ...inherited }
  const colour = component.color === undefined ? undefined : colourOf(component.color)
  if (colour) style.colour = colour
  for (const format of formats) {
    if (typeof component[format] === 'boolean') style[format] = component[format]
  }
  if (component.text !== undefined) addCodedText(runs, String(component.text), style)
  else if (component.translate !== undefined) addTranslation(runs, component, style, depth)
  if (Array.isArray(component.extra)) {
    for (const child of component.extra) addComponent(runs, child, style, depth + 1)
  }
}

function addTranslation (runs, component, style, depth) {
  const args = Array.isArray(component.with) ? component.with : []
  const pattern = translations[component.translate] ?? (component.translate + ' %s'.repeat(args.length))
  let next = 0
  pattern.split(/(%s|%\d+\$s)/).forEach((part) => {
    const indexed = part.match(/^%(\d+)\$s$/)
    if (part === '%s') addComponent(runs, args[next++], style, depth + 1)
    else if (indexed) addComponent(runs, args[Number(indexed[1]) - 1], style, depth + 1)
    else if (part) runs.push({ text: part, style })
  })
}

function colourOf (name) {
  if (typeof name !== 'string') return undefined
  if (/^#[0-9a-fA-F]{6}$/.test(name)) return name.toLowerCase()
  return colours[name]
}

// "§" codes as the game reads them: a colour code also ends every formatting code before it.
function addCodedText (runs, text, base) {
  let style = base
  const parts = text.split('§')
  if (parts[0]) runs.push({ text: parts[0], style })
  for (const part of parts.slice(1)) {
    const code = part.charAt(0).toLowerCase()
    const index = '0123456789abcdef'.indexOf(code)
    if (code && index >= 0) {
      style = { colour: colours[colourCodes[index]] }
    } else if (formatCodes[code]) {
      style = { ...style, [formatCodes[code]]: true }
    } else if (code === 'r') {
      style = {}
    }
    const rest = part.slice(code ? 1 : 0)
    if (rest) runs.push({ text: rest, style })
  }
}

function sameStyle (a, b) {
  return a.colour === b.colour && formats.every((format) => !a[format] === !b[format])
}

function merge (runs) {
  const merged = []
  for (const run of runs) {
    const last = merged[merged.length - 1]
    if (last && sameStyle(last.style, run.style)) last.text += run.text
    else merged.push({ text: run.text, style: run.style })
  }
  return merged
}

export function toPlainText (component) {
  return toRuns(component).map((run) => run.text).join('')
}

// Obfuscated text is drawn as changing random glyphs of the same length.
const obfuscationGlyphs = '!#$%&*+0123456789=?@ABCDEFGHJKLMNOPQRSTUVWXYZ'

export function toNodes (component, document = globalThis.document) {
  const fragment = document.createDocumentFragment()
  for (const { text, style } of toRuns(component)) {
    const lines = text.split('\n')
    lines.forEach((line, i) => {
      if (i > 0) fragment.appendChild(document.createElement('br'))
      if (!line) return
      const span = document.createElement('span')
      span.textContent = line
      if (style.colour) span.style.color = style.colour
      if (style.bold) span.style.fontWeight = 'bold'
      if (style.italic) span.style.fontStyle = 'italic'
      const decorations = [style.underlined && 'underline', style.strikethrough && 'line-through'].filter(Boolean)
      if (decorations.length) span.style.textDecoration = decorations.join(' ')
      if (style.obfuscated) {
        span.classList.add('obfuscated')
        span.dataset.text = line
      }
      fragment.appendChild(span)
    })
  }
  return fragment
}

export function scrambleObfuscated (root) {
  for (const span of root.querySelectorAll('.obfuscated')) {
    span.textContent = Array.from(span.dataset.text, (c) => c === ' ' ? c : obfuscationGlyphs[Math.floor(Math.random() * obfuscationGlyphs.length)]).join('')
  }
}
