/** One run of the game's text with one style. */
export interface Style {
  colour?: string;
  bold?: boolean;
  italic?: boolean;
  underlined?: boolean;
  strikethrough?: boolean;
  obfuscated?: boolean;
}
export interface Run {
  text: string;
  style: Style;
}
/** A chat component as servers send it, or plain text with "§" codes. */
export type Component = string | number | boolean | null | undefined | { [key: string]: unknown } | Component[];
export interface Limits {
  /** characters of output (default 4096) */
  maxChars?: number;
  /** components, arguments and runs visited (default 2048) */
  maxComponents?: number;
  /** nesting (default 32) */
  maxDepth?: number;
}
export const limits: Readonly<Required<Limits>>;
export const colours: Readonly<Record<string, string>>;
export const translations: Readonly<Record<string, string>>;
export function toRuns(component: Component, options?: Limits): Run[];
export function toPlainText(component: Component, options?: Limits): string;
export function toNodes(component: Component, options?: Limits & { document?: Document }): DocumentFragment;
export function animateObfuscated(
  root: ParentNode & Node,
  options?: { intervalMs?: number; maxChars?: number; signal?: AbortSignal },
): void;
