// Globals that Node code expects, injected into every bundle.
import { Buffer } from 'buffer'
import process from 'process'
export { Buffer, process }
