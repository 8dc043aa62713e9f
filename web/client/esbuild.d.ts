import type { Plugin } from "esbuild";

/** The minecraft-protocol releases the plugin was tested with. */
export const supportedLibrary: { from: string; through: string };
/** Bundles quayline-client/minecraft with the protocol data of `versions`. */
export function minecraft(options: { versions: string[]; resolveDir?: string }): Plugin;
