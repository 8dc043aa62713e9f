// Globals that Node code expects, injected into every bundle. protodef also compiles packet
// readers and writers into functions at run time, whose code names Buffer as a true global.
import { Buffer } from 'buffer'
import process from 'process'
globalThis.Buffer ??= Buffer
globalThis.process ??= process
export { Buffer, process }
