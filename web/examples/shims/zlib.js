// Game servers compress packets with zlib once they pass a size threshold; pako does it in the page.
import pako from 'pako'
import { Buffer } from 'buffer'

function later (callback, work) {
  let result
  try { result = Buffer.from(work()) } catch (err) { queueMicrotask(() => callback(err)); return }
  queueMicrotask(() => callback(null, result))
}

export function deflate (data, options, callback) {
  if (typeof options === 'function') callback = options
  later(callback, () => pako.deflate(data))
}

// inflate detects zlib and gzip headers alike, as Node's unzip does.
export function unzip (data, options, callback) {
  if (typeof options === 'function') callback = options
  later(callback, () => pako.inflate(data))
}

export const inflate = unzip

export default { deflate, inflate, unzip }
