// The game's text as servers send it, flattened into styled runs: a table of the forms that MOTDs,
// chat and kick messages take.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { toRuns, toPlainText } from '../shared/chat-text.js'

const gold = '#ffaa00'
const green = '#55ff55'
const red = '#ff5555'

const cases = [
  ['plain text', 'A server', [{ text: 'A server', style: {} }]],
  ['a colour code', '§aGreen', [{ text: 'Green', style: { colour: green } }]],
  ['upper-case codes', '§AGreen§LBold', [{ text: 'Green', style: { colour: green } }, { text: 'Bold', style: { colour: green, bold: true } }]],
  ['a colour code ends the formatting before it', '§l§nBold§cRed',
    [{ text: 'Bold', style: { bold: true, underlined: true } }, { text: 'Red', style: { colour: red } }]],
  ['formatting keeps the colour', '§6Gold §lbold', [{ text: 'Gold ', style: { colour: gold } }, { text: 'bold', style: { colour: gold, bold: true } }]],
  ['§r resets', '§c§lRed§r plain', [{ text: 'Red', style: { colour: red, bold: true } }, { text: ' plain', style: {} }]],
  ['an unknown code is dropped, a lone § at the end too', 'a§zb§', [{ text: 'ab', style: {} }]],
  ['a component with children inheriting its style',
    { text: 'Quay', color: 'gold', bold: true, extra: [{ text: 'line', bold: false }, ' !'] },
    [{ text: 'Quay', style: { colour: gold, bold: true } }, { text: 'line', style: { colour: gold, bold: false } }, { text: ' !', style: { colour: gold, bold: true } }]],
  ['a hex colour, and an unknown colour name ignored', { text: 'x', color: '#12AB34', extra: [{ text: 'y', color: 'nope' }] },
    [{ text: 'xy', style: { colour: '#12ab34' } }]],
  ['§ codes inside a component start from its style', { text: 'a§cb', color: 'gold' },
    [{ text: 'a', style: { colour: gold } }, { text: 'b', style: { colour: red } }]],
  ['an array is one component whose first element styles the rest', [{ text: 'A', color: 'red' }, 'B'],
    [{ text: 'AB', style: { colour: red } }]],
  ['a known translation with arguments', { translate: 'chat.type.text', with: ['Alex', { text: 'hi', color: 'green' }] },
    [{ text: '<Alex> ', style: {} }, { text: 'hi', style: { colour: green } }]],
  ['an unknown translation shows its key and arguments', { translate: 'some.key', with: ['a', 'b'] },
    [{ text: 'some.key a b', style: {} }]],
  ['nothing at all', null, []]
]

for (const [name, component, runs] of cases) {
  test(name, () => assert.deepEqual(toRuns(component), runs))
}

test('nesting deeper than a page should follow is cut off, not a stack overflow', () => {
  let component = { text: 'bottom' }
  for (let i = 0; i < 100000; i++) component = { text: '', extra: [component] }
  assert.equal(toPlainText(component), '')
})
