// Bundles the example pages for the browser into dist/ (or the folder given as the first argument):
// minecraft-protocol with only the game data of gameVersion, Node's built-ins replaced by small
// browser stand-ins, and online login left out (these pages play on offline-mode servers).
import * as esbuild from 'esbuild'
import { readFile, cp, mkdir } from 'node:fs/promises'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createRequire } from 'node:module'
import { gameVersion } from './shared/version.js'

const here = dirname(fileURLToPath(import.meta.url))
const out = resolve(process.argv[2] ?? join(here, 'dist'))
const require = createRequire(import.meta.url)
const pages = ['server-list', 'chat']

// minecraft-data lists every version of the game behind lazy getters, which a bundler follows
// all the same (hundreds of MB). Keep only the protocol and version files of gameVersion.
const gameDataOnly = {
  name: 'game-data-only',
  setup (build) {
    build.onLoad({ filter: /minecraft-data[\\/]data\.js$/ }, async (args) => {
      const text = await readFile(args.path, 'utf8')
      const block = text.match(new RegExp(`\\n    '${gameVersion.replace(/\./g, '\\.')}': \\{\\n([\\s\\S]*?)\\n    \\}`))
      if (!block) throw new Error(`minecraft-data has no version ${gameVersion}`)
      const kept = block[1].split('\n').filter((line) => /get (protocol|version) \(\)/.test(line))
      if (kept.length !== 2) throw new Error(`minecraft-data ${gameVersion}: protocol or version missing`)
      return {
        contents: `module.exports = { pc: { '${gameVersion}': {\n${kept.join('\n')}\n} }, bedrock: {} }`,
        resolveDir: dirname(args.path),
        loader: 'js'
      }
    })
    // Block and item ids of versions before 1.13: a chat page needs none of them.
    build.onLoad({ filter: /minecraft-data[\\/]data[\\/](pc|bedrock)[\\/]common[\\/]legacy\.json$/ }, () => ({ contents: '{}', loader: 'json' }))
  }
}

// Online login (Mojang and Microsoft accounts, encryption) needs the player's account and a
// browser cannot do it through the bridge anyway: its modules are replaced by shims/online.js.
const onlineLoginLeftOut = {
  name: 'online-login-left-out',
  setup (build) {
    build.onResolve({ filter: /^\.\/(client\/(encrypt|mojangAuth|microsoftAuth)|transforms\/encryption)$/ }, () => ({ path: join(here, 'shims/online.js') }))
    // protodef checks type definitions against JSON schemas as it loads them, with ajv; the
    // bundled protocol data is the library's own and needs no check in every player's browser.
    build.onResolve({ filter: /^protodef-validator$/ }, () => ({ path: join(here, 'shims/no-validator.js') }))
  }
}

const nodeShim = join(here, 'shims/node.js')
const result = await esbuild.build({
  entryPoints: pages.map((page) => join(here, page, 'main.js')),
  outdir: out,
  outbase: here,
  bundle: true,
  splitting: true,
  format: 'esm',
  platform: 'browser',
  target: ['chrome110', 'firefox115', 'safari16'],
  minify: true,
  sourcemap: true,
  metafile: true,
  legalComments: 'linked',
  logLevel: 'warning',
  define: { global: 'globalThis', 'process.env.NODE_DEBUG': 'false' },
  inject: [join(here, 'shims/globals.js')],
  alias: {
    // The website kit from this repository; a site of its own installs the npm package instead.
    'quayline-client': resolve(here, '../client'),
    crypto: join(here, 'shims/crypto.js'),
    zlib: join(here, 'shims/zlib.js'),
    net: nodeShim,
    dns: nodeShim,
    fs: nodeShim,
    path: nodeShim,
    assert: nodeShim,
    macaddress: nodeShim,
    events: require.resolve('events/'),
    buffer: require.resolve('buffer/'),
    process: require.resolve('process/browser.js')
  },
  plugins: [gameDataOnly, onlineLoginLeftOut]
})

for (const page of pages) {
  await mkdir(join(out, page), { recursive: true })
  await cp(join(here, page, 'index.html'), join(out, page, 'index.html'))
}
await cp(join(here, 'shared/style.css'), join(out, 'style.css'))
await cp(join(here, 'index.html'), join(out, 'index.html'))

for (const [file, { bytes }] of Object.entries(result.metafile.outputs)) {
  if (file.endsWith('.js')) console.log(`${file}  ${(bytes / 1024).toFixed(0)} KiB`)
}
if (process.env.BUNDLE_ANALYSIS) console.log(await esbuild.analyzeMetafile(result.metafile))
