// The browser bundle's stand-in for Node's crypto: the game library needs an MD5 digest for offline
// player ids and random bytes; everything else belongs to online login, which the pages leave out.
import { md5 } from 'js-md5'
import { Buffer } from 'buffer'

export function createHash (algorithm) {
  if (algorithm !== 'md5') throw new Error(`${algorithm} is not available in this page`)
  const hash = md5.create()
  return {
    update (data, encoding) { hash.update(typeof data === 'string' ? Buffer.from(data, encoding) : data); return this },
    digest (encoding) { const bytes = Buffer.from(hash.arrayBuffer()); return encoding ? bytes.toString(encoding) : bytes }
  }
}

export function randomBytes (size, callback) {
  const bytes = Buffer.from(globalThis.crypto.getRandomValues(new Uint8Array(size)))
  if (callback) { queueMicrotask(() => callback(null, bytes)); return }
  return bytes
}

export default { createHash, randomBytes }
