// Node modules that the game library loads but that a page reached through the bridge never uses:
// name resolution, TCP and files are the bridge's work, and online login is left out of the pages.
function unavailable (what) {
  return () => { throw new Error(`${what} is not available in this page`) }
}

export const isIP = (text) => /^\d+\.\d+\.\d+\.\d+$/.test(text) ? 4 : text.includes(':') ? 6 : 0
export const connect = unavailable('net.connect')
export const resolveSrv = unavailable('dns.resolveSrv')
export const one = unavailable('macaddress')
export const ok = (value, message) => { if (!value) throw new Error(message || 'assertion failed') }
export const join = (...parts) => parts.join('/')
export const readFileSync = unavailable('fs')
export default { isIP, connect, resolveSrv, one, ok, join, readFileSync }
