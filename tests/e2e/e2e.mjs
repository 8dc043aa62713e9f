// End-to-end test of the whole chain a player uses: the example pages in headless Chromium, the
// quayline executable, dnsmasq with the game's SRV records and offline game servers on public
// stand-in addresses. Runs in the player namespace made by web/testing/run-in-network.js (see
// tests/e2e/run); the game servers run in its internet namespace.
//
//   node tests/e2e/e2e.mjs PAGES_DIR SCREENSHOT_DIR
//
// Prints one line per check and closes with "N passed, N failed"; exits 1 when a check failed.
import puppeteer from 'puppeteer-core'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { createInterface } from 'node:readline'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { currentNetwork, networkSkipReason } from '../../web/testing/network.js'
import { startBridge } from '../../web/testing/bridge.js'
import { serveFolder } from '../../web/testing/static-server.js'
import { chromiumUnavailable, launchChromium } from '../../web/testing/chromium.js'
import { servers } from './game-servers.mjs'

const [pagesDir, screenshotDir] = process.argv.slice(2).map((path) => resolve(path))
const network = currentNetwork()
const skipReason = network ? chromiumUnavailable() : networkSkipReason()
if (skipReason) {
  console.log(`e2e: skipped: ${skipReason}`)
  process.exit(0)
}
mkdirSync(screenshotDir, { recursive: true })

let passed = 0
let failed = 0
async function check (name, body) {
  try {
    const detail = await body()
    passed++
    console.log(`ok   ${name}${detail ? `: ${detail}` : ''}`)
  } catch (err) {
    failed++
    console.log(`FAIL ${name}: ${err.message}`)
  }
}
function expect (condition, message) {
  if (!condition) throw new Error(message)
}

// Game servers in the internet namespace, printing "ready" once all listen.
function startGameServers () {
  const child = network.spawnIn(network.internet, process.execPath, [fileURLToPath(new URL('./game-servers.mjs', import.meta.url))],
    { stdio: ['ignore', 'pipe', 'inherit'] })
  process.on('exit', () => child.kill('SIGKILL'))
  return new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error('game servers did not start within 15 s')), 15000)
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (line === 'ready') { clearTimeout(timer); done(child) }
    })
    child.on('exit', (code) => fail(new Error(`game servers exited with status ${code}`)))
  })
}

// A page in a background tab paints nothing: bring it forward before its screenshot.
async function shot (page, name) {
  await page.bringToFront()
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true })
}
const bridgeState = (page) => page.$eval('.bridge-state', (element) => element.dataset.state)
async function waitForBridgeState (page, state, timeout = 8000) {
  try {
    await page.waitForFunction((wanted) => document.querySelector('.bridge-state')?.dataset.state === wanted, { timeout, polling: 200 }, state)
  } catch {
    const shown = await page.$eval('.bridge-state', (element) => `${element.dataset.state}: ${element.textContent}`)
    throw new Error(`the page shows "${shown}" after ${timeout} ms, not ${state}`)
  }
}

const addresses = {
  name: 'play.quayline.test',
  srv: 'srv.quayline.test',
  ipv6: '[2a00::4]',
  private: '10.1.2.3',
  unknown: 'nosuch.quayline.test'
}

const started = Date.now()
const gameServers = await startGameServers()
let bridge = await startBridge()
const pages = await serveFolder({ root: pagesDir, port: 8080 })
// Our own profile folder, removed with retries once Chromium has gone: its helper processes may
// still write there for a moment after the browser closes.
const profile = mkdtempSync(join(tmpdir(), 'quayline-e2e-chromium-'))
const browser = await launchChromium(puppeteer, { protocolTimeout: 30000, userDataDir: profile })
const browserLog = []
browser.on('targetcreated', async (target) => {
  const page = await target.page()
  page?.on('console', (message) => browserLog.push(`${message.type()}: ${message.text()}`))
  page?.on('pageerror', (err) => browserLog.push(`page error: ${err.message}`))
})
try {
  const list = await browser.newPage()
  await list.setViewport({ width: 860, height: 640 })
  await list.goto(`${pages.origin}/server-list/?servers=${Object.values(addresses).join(',')}`)

  await check('an unpaired page asks for the pairing code', async () => {
    await waitForBridgeState(list, 'unpaired')
    expect(await list.$eval('.pair-form', (form) => !form.hidden), 'the pairing form is hidden')
    await shot(list, '1-unpaired')
  })

  await check('a wrong code is refused with the bridge\'s hint', async () => {
    const wrong = bridge.code === '000000' ? '111111' : '000000'
    await list.type('.pair-form input', wrong)
    await list.click('.pair-form button')
    await list.waitForFunction(() => document.querySelector('.pair-error').textContent !== '', { timeout: 5000, polling: 200 })
    expect(await bridgeState(list) === 'unpaired', 'the page no longer asks for a code')
    return `"${await list.$eval('.pair-error', (element) => element.textContent)}"`
  })

  await check('the code read from the bridge\'s console pairs the page', async () => {
    await list.$eval('.pair-form input', (input) => { input.value = '' })
    await list.type('.pair-form input', bridge.code)
    await list.click('.pair-form button')
    await waitForBridgeState(list, 'ready')
    await bridge.waitForLog(/\[pair\] paired website http:\/\/localhost:8080/)
    await shot(list, '2-paired')
    return `code ${bridge.code}`
  })

  await list.click('#refresh')
  await list.waitForFunction(() => [...document.querySelectorAll('.server')].every((entry) => entry.dataset.state !== 'pinging'), { timeout: 20000, polling: 200 })
  const entries = await list.$$eval('.server', (elements) => elements.map((element) => {
    const motdSpans = [...element.querySelectorAll('.motd span')].map((span) => ({
      text: span.textContent, colour: getComputedStyle(span).color, bold: getComputedStyle(span).fontWeight === '700'
    }))
    return {
      name: element.querySelector('.name').textContent,
      state: element.dataset.state,
      error: element.dataset.error,
      motd: element.querySelector('.motd').innerText,
      motdSpans,
      players: element.querySelector('.players').textContent,
      sample: element.querySelector('.sample').textContent,
      version: element.querySelector('.version').textContent,
      latency: element.querySelector('.latency').textContent,
      favicon: element.dataset.favicon === 'yes' && element.querySelector('.icon').naturalWidth === 64
    }
  }))
  await shot(list, '3-server-list')
  const entry = (address) => entries.find((candidate) => candidate.name === address)

  const pinged = (address, server) => async () => {
    const seen = entry(address)
    expect(seen?.state === 'ok', `state ${seen?.state}: ${seen?.motd}`)
    expect(seen.motd === server.motdText, `MOTD "${seen.motd}"`)
    expect(seen.players === '2/20' && seen.sample === 'Online: Alex, Steve', `players "${seen.players}" "${seen.sample}"`)
    expect(seen.version === server.version, `version "${seen.version}"`)
    expect(/^\d+ ms$/.test(seen.latency), `latency "${seen.latency}"`)
    expect(seen.favicon, 'no 64x64 favicon')
    return `"${seen.motd.replace('\n', ' / ')}", ${seen.players} (${seen.sample}), favicon, ${seen.latency}`
  }
  await check(`server list: ${addresses.name} (A and AAAA records)`, pinged(addresses.name, servers.one))
  await check('server list: the MOTD keeps its colours and formatting', async () => {
    const spans = entry(addresses.name).motdSpans
    const gold = spans.find((span) => span.text === 'Quayline ')
    const green = spans.find((span) => span.text.startsWith('Green'))
    expect(gold?.colour === 'rgb(255, 170, 0)' && gold.bold, `"Quayline" ${JSON.stringify(gold)}`)
    expect(green?.colour === 'rgb(85, 255, 85)', `"Green" ${JSON.stringify(green)}`)
    return 'gold bold "Quayline", § codes green and red'
  })
  await check(`server list: ${addresses.srv} (SRV record to port ${servers.two.port})`, async () => {
    const detail = await pinged(addresses.srv, servers.two)()
    await bridge.waitForLog(new RegExp(`\\[connect\\] srv\\.quayline\\.test:25565 -> 1\\.2\\.3\\.5:${servers.two.port} `))
    return detail
  })
  await check(`server list: ${addresses.ipv6} (IPv6 literal)`, async () => {
    const detail = await pinged(addresses.ipv6, servers.one)()
    await bridge.waitForLog(/\[connect\] 2a00::4:25565 -> \[2a00::4\]:25565 /)
    return detail
  })
  const refused = (address, code) => async () => {
    const seen = entry(address)
    expect(seen?.state === 'failed' && seen.error === code, `state ${seen?.state}, error ${seen?.error}`)
    expect(/^Can't connect to server: .+/.test(seen.motd), `text "${seen.motd}"`)
    return `"${seen.motd}"`
  }
  await check(`server list: ${addresses.private} (private address) is refused with its hint`, refused(addresses.private, 'private_address_not_allowed'))
  await check(`server list: ${addresses.unknown} (no such name) is refused with its hint`, refused(addresses.unknown, 'server_address_unavailable'))

  const chat = await browser.newPage()
  await chat.setViewport({ width: 860, height: 640 })
  await chat.goto(`${pages.origin}/chat/?server=${addresses.name}&name=Tester&version=${servers.one.version}`)
  const logText = () => chat.$eval('#log', (log) => log.innerText)
  await check('chat: the paired page logs in to the offline server', async () => {
    await waitForBridgeState(chat, 'ready')
    await chat.click('#connect')
    await chat.waitForFunction(() => document.querySelector('#log').innerText.includes('Tester joined the game'), { timeout: 10000, polling: 200 })
    return 'saw "Tester joined the game"'
  })
  await check('chat: a message sent reaches the server and its echo comes back', async () => {
    await chat.type('#say input', 'hello from Chromium')
    await chat.click('#say button')
    await chat.waitForFunction(() => document.querySelector('#log').innerText.includes('<Tester> hello from Chromium'), { timeout: 10000, polling: 200 })
    await shot(chat, '4-chat')
    return 'saw "<Tester> hello from Chromium"'
  })

  await bridge.stop()
  await list.bringToFront()
  await check('stopping the bridge: the page says it is not running', async () => {
    await waitForBridgeState(list, 'not-running')
    await shot(list, '5-not-running')
    return `"${await list.$eval('.bridge-state', (element) => element.textContent)}"`
  })
  await check('stopping the bridge ends the chat page\'s game connection', async () => {
    await chat.waitForFunction(() => document.querySelector('#log').innerText.includes('Left the server.'), { timeout: 10000, polling: 200 })
    expect(!(await logText()).includes('undefined'), 'log shows "undefined"')
  })

  bridge = await startBridge({ statePath: bridge.statePath })
  await check('starting the bridge again: the page is paired again without a new code', async () => {
    await waitForBridgeState(list, 'ready')
    await list.click('#refresh')
    await list.waitForFunction((name) => [...document.querySelectorAll('.server')]
      .find((element) => element.querySelector('.name').textContent === name)?.dataset.state === 'ok', { timeout: 15000, polling: 200 }, addresses.name)
    await shot(list, '6-recovered')
    expect(await bridgeState(list) === 'ready', 'not ready after the refresh')
    return `${addresses.name} pinged again`
  })

  await check('a list longer than the bridge\'s 32 relays is pinged whole, a few servers at a time', async () => {
    // Chromium opens one WebSocket to a host at a time, so only servers that are slow to answer
    // keep enough relays open together to reach the bridge's limit without the page's bound.
    const count = 40
    const slow = `${addresses.name}:${servers.slow.port}`
    // The page's WebSockets, as Chromium's DevTools protocol reports them: the most open at once.
    const devtools = await list.createCDPSession()
    await devtools.send('Network.enable')
    let open = 0
    let most = 0
    devtools.on('Network.webSocketCreated', () => { most = Math.max(most, ++open) })
    devtools.on('Network.webSocketClosed', () => { open-- })
    await list.$eval('#addresses', (textarea, lines) => { textarea.value = lines }, Array(count).fill(slow).join('\n'))
    await list.click('#refresh')
    await list.waitForFunction(() => [...document.querySelectorAll('.server')].every((entry) => entry.dataset.state !== 'pinging'),
      { timeout: 30000, polling: 200 })
    const states = await list.$$eval('.server', (elements) => elements.map((element) => element.dataset.state))
    expect(states.length === count && states.every((state) => state === 'ok'), `states ${JSON.stringify(states)}`)
    expect(most > 1 && most <= 6, `${most} relays open at once`)
    return `${count} entries answered, at most ${most} relays open at once`
  })
} finally {
  await browser.close()
  rmSync(profile, { recursive: true, force: true, maxRetries: 10 })
  await pages.close()
  await bridge.stop()
  gameServers.kill('SIGTERM')
}
if (failed) {
  console.log(`--- browser console\n${browserLog.join('\n')}\n--- bridge log\n${bridge.log.join('\n')}`)
}
console.log(`screenshots in ${screenshotDir}; ${((Date.now() - started) / 1000).toFixed(1)} s`)
console.log(`${passed} passed, ${failed} failed`)
process.exitCode = failed ? 1 : 0
