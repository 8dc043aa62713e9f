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
