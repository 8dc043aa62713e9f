// Compiled (never run) by types.test.js: a page's use of the text and address helpers.
import { parseAddress, formatAddress, defaultPort } from "quayline-client/address";
import { toNodes, toPlainText, toRuns, animateObfuscated, limits, type Run } from "quayline-client/text";

export function helpers(list: HTMLElement, typed: string): string {
  const { host, port } = parseAddress(typed, { port: defaultPort });
  const runs: Run[] = toRuns({ text: "x", color: "gold" }, { maxChars: limits.maxChars });
  list.append(toNodes("§aGreen", { maxComponents: 100 }));
  animateObfuscated(list, { signal: AbortSignal.timeout(1000) });
  return formatAddress({ host, port }) + toPlainText(runs.map((run) => run.text));
}

import { Bridge } from "quayline-client";
import { createClient, ping, gameVersions, type GameClient } from "quayline-client/minecraft";
import { minecraft, supportedLibrary } from "quayline-client/esbuild";

export async function game(bridge: Bridge): Promise<number> {
  const client: GameClient = createClient(bridge, {
    host: "mc.example.net",
    username: "Steve",
    version: gameVersions[0],
  });
  client.on("login", () => client.chat("hello"));
  const plugin = minecraft({ versions: ["1.18.2"] });
  const status = await ping(bridge, { host: "mc.example.net", timeoutMs: 5000 });
  return status.players.online + plugin.name.length + supportedLibrary.from.length;
}
