// Globals that Node code expects, injected into a page bundle by
// quayline-client/esbuild. protodef compiles packet readers and writers at run
// time, and their code names Buffer as a true global.
import { Buffer } from "buffer";
import process from "process";
globalThis.Buffer ??= Buffer;
globalThis.process ??= process;
export { Buffer, process };
