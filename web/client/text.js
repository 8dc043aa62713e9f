// The game's text as servers send it (server list MOTDs, player and version
// names, chat, kick reasons): a JSON chat component (text, colour, formatting,
// extra, translate with its arguments) or plain text whose "§" codes set the
// colour (0-9, a-f) and formatting (k obfuscated, l bold, m strikethrough,
// n underlined, o italic, r reset).
//
// toRuns flattens either form into runs of text with one style each, toNodes
// turns them into DOM spans (text nodes only: no HTML, no links, colours only
// from the game's palette or #rrggbb). A server is not trusted: every call
// does a bounded amount of work and gives a bounded output, however the text
// nests, repeats or expands through translations (see limits).

export const colours = {
  black: "#000000",
  dark_blue: "#0000aa",
  dark_green: "#00aa00",
  dark_aqua: "#00aaaa",
  dark_red: "#aa0000",
  dark_purple: "#aa00aa",
  gold: "#ffaa00",
  gray: "#aaaaaa",
  dark_gray: "#555555",
  blue: "#5555ff",
  green: "#55ff55",
  aqua: "#55ffff",
  red: "#ff5555",
  light_purple: "#ff55ff",
  yellow: "#ffff55",
  white: "#ffffff",
};
const colourCodes = Object.keys(colours); // in the order of the codes 0-9, a-f
const formatCodes = { k: "obfuscated", l: "bold", m: "strikethrough", n: "underlined", o: "italic" };
const formats = Object.values(formatCodes);

// The few translation keys that servers put in chat and that a page without
// the game's language files should still read well. Any other key is shown as
// itself, followed by its arguments.
export const translations = {
  "chat.type.text": "<%s> %s",
  "chat.type.announcement": "[%s] %s",
  "chat.type.emote": "* %s %s",
  "multiplayer.player.joined": "%s joined the game",
  "multiplayer.player.left": "%s left the game",
  "multiplayer.disconnect.kicked": "Kicked by an operator",
  "multiplayer.disconnect.server_shutdown": "Server closed",
};

// maxChars: characters of output; maxComponents: components, arguments and
// runs visited (each translation argument counts every time it is used);
// maxDepth: nesting. Text past a limit is left out and the output ends with "…".
export const limits = Object.freeze({ maxChars: 4096, maxComponents: 2048, maxDepth: 32 });

const ellipsis = "…";

// A style is { colour, bold, italic, underlined, strikethrough, obfuscated }.
export function toRuns(component, options = {}) {
  const budget = {
    chars: options.maxChars ?? limits.maxChars,
    components: options.maxComponents ?? limits.maxComponents,
    maxDepth: options.maxDepth ?? limits.maxDepth,
    cut: false,
    runs: [],
  };
  addComponent(budget, component, {}, 0);
  const runs = merge(budget.runs);
  if (budget.cut) {
    const last = runs[runs.length - 1];
    if (last && sameStyle(last.style, {})) last.text += ellipsis;
    else runs.push({ text: ellipsis, style: {} });
  }
  return runs;
}

export function toPlainText(component, options) {
  return toRuns(component, options)
    .map((run) => run.text)
    .join("");
}

// Spends one unit of the component budget; false (and the output marked as
// cut) once it is gone.
function spend(budget) {
  if (budget.components <= 0 || budget.chars <= 0) {
    budget.cut = true;
    return false;
  }
  budget.components--;
  return true;
}

function push(budget, text, style) {
  if (!text || !spend(budget)) return;
  if (text.length > budget.chars) {
    text = text.slice(0, budget.chars);
    budget.cut = true;
  }
  budget.chars -= text.length;
  budget.runs.push({ text, style });
}

function addComponent(budget, component, inherited, depth) {
  if (component === null || component === undefined) return;
  if (depth > budget.maxDepth) {
    budget.cut = true;
    return;
  }
  if (typeof component === "string" || typeof component === "number" || typeof component === "boolean") {
    addCodedText(budget, String(component), inherited);
    return;
  }
  if (typeof component !== "object" || !spend(budget)) return;
  if (Array.isArray(component)) {
    // An array is one component whose first element gives the style of the rest.
    if (component.length === 0) return;
    const first = component[0];
    const head = typeof first === "object" && first !== null && !Array.isArray(first) ? first : { text: first };
    addObject(budget, head, inherited, depth, component, 1);
    return;
  }
  addObject(budget, component, inherited, depth, own(component, "extra"), 0);
}

function addObject(budget, component, inherited, depth, children, from) {
  const style = { ...inherited };
  const colour = colourOf(own(component, "color"));
  if (colour) style.colour = colour;
  for (const format of formats) {
    const value = own(component, format);
    if (typeof value === "boolean") style[format] = value;
  }
  const text = own(component, "text");
  const translate = own(component, "translate");
  if (text !== undefined) {
    if (typeof text === "string" || typeof text === "number" || typeof text === "boolean")
      addCodedText(budget, String(text), style);
  } else if (typeof translate === "string") {
    addTranslation(budget, translate, own(component, "with"), style, depth);
  }
  if (Array.isArray(children)) {
    for (let i = from; i < children.length && !budget.cut; i++) addComponent(budget, children[i], style, depth + 1);
  }
}

// A property the server sent, never one inherited from Object.prototype
// ("__proto__", "constructor", "toString" are ordinary keys here).
function own(object, key) {
  return Object.prototype.hasOwnProperty.call(object, key) ? object[key] : undefined;
}

function addTranslation(budget, key, args, style, depth) {
  const values = Array.isArray(args) ? args : [];
  const pattern = own(translations, key);
  if (pattern === undefined) {
    // An unknown key is text, never a pattern: "%1$s" in it expands nothing.
    push(budget, key.slice(0, budget.chars + 1), style);
    for (let i = 0; i < values.length && !budget.cut; i++) {
      push(budget, " ", style);
      addComponent(budget, values[i], style, depth + 1);
    }
    return;
  }
  let next = 0;
  for (const part of pattern.split(/(%s|%\d+\$s)/)) {
    if (budget.cut) return;
    const indexed = /^%(\d+)\$s$/.exec(part);
    if (part === "%s") addComponent(budget, values[next++], style, depth + 1);
    else if (indexed) addComponent(budget, values[Number(indexed[1]) - 1], style, depth + 1);
    else push(budget, part, style);
  }
}

function colourOf(name) {
  if (typeof name !== "string") return undefined;
  if (/^#[0-9a-fA-F]{6}$/.test(name)) return name.toLowerCase();
  return own(colours, name);
}

// "§" codes as the game reads them: a colour code also ends every formatting
// code before it. Only as much of the text as the budget can still show is read.
function addCodedText(budget, text, base) {
  if (text.length > budget.chars * 3 + 3) {
    // Codes take two characters each, so no more than this can become output.
    text = text.slice(0, budget.chars * 3 + 3);
    budget.cut = true;
  }
  let style = base;
  let start = 0;
  while (start <= text.length && budget.chars > 0 && budget.components > 0) {
    const mark = text.indexOf("§", start);
    const end = mark < 0 ? text.length : mark;
    push(budget, text.slice(start, end), style);
    if (mark < 0) return;
    const code = text.charAt(mark + 1).toLowerCase();
    const index = "0123456789abcdef".indexOf(code);
    if (code && index >= 0) style = { colour: colours[colourCodes[index]] };
    else if (own(formatCodes, code)) style = { ...style, [formatCodes[code]]: true };
    else if (code === "r") style = {};
    start = mark + (code ? 2 : 1);
  }
  if (start < text.length) budget.cut = true;
}

function sameStyle(a, b) {
  return a.colour === b.colour && formats.every((format) => !a[format] === !b[format]);
}

function merge(runs) {
  const merged = [];
  for (const run of runs) {
    const last = merged[merged.length - 1];
    if (last && sameStyle(last.style, run.style)) last.text += run.text;
    else merged.push({ text: run.text, style: run.style });
  }
  return merged;
}

// The text as a DocumentFragment of spans and <br>s, within the same limits.
// Obfuscated runs get the attribute data-obfuscated; animateObfuscated
// redraws them.
export function toNodes(component, { document = globalThis.document, ...options } = {}) {
  const fragment = document.createDocumentFragment();
  for (const { text, style } of toRuns(component, options)) {
    const lines = text.split("\n");
    lines.forEach((line, i) => {
      if (i > 0) fragment.appendChild(document.createElement("br"));
      if (!line) return;
      const span = document.createElement("span");
      span.textContent = line;
      if (style.colour) span.style.color = style.colour;
      if (style.bold) span.style.fontWeight = "bold";
      if (style.italic) span.style.fontStyle = "italic";
      const decorations = [style.underlined && "underline", style.strikethrough && "line-through"].filter(Boolean);
      if (decorations.length) span.style.textDecoration = decorations.join(" ");
      if (style.obfuscated) span.dataset.obfuscated = line;
      fragment.appendChild(span);
    });
  }
  return fragment;
}

// Obfuscated text is drawn as changing random glyphs of the same length.
const glyphs = "!#$%&*+0123456789=?@ABCDEFGHJKLMNOPQRSTUVWXYZ";

// Redraws the obfuscated spans under root every intervalMs, only while the
// page is visible and only the spans on screen, and at most maxChars
// characters per redraw (the rest keep their last glyphs). Stops when signal
// aborts.
export function animateObfuscated(root, { intervalMs = 100, maxChars = 2048, signal } = {}) {
  const onScreen = new Set();
  const watched = new WeakSet();
  const observer =
    typeof IntersectionObserver === "function"
      ? new IntersectionObserver((entries) => {
          for (const entry of entries) {
            if (entry.isIntersecting) onScreen.add(entry.target);
            else onScreen.delete(entry.target);
          }
        })
      : null;
  const redraw = () => {
    if (root.ownerDocument?.visibilityState === "hidden") return;
    let left = maxChars;
    for (const span of root.querySelectorAll("[data-obfuscated]")) {
      if (observer && !watched.has(span)) {
        watched.add(span);
        observer.observe(span);
        continue; // drawn once the observer says it is on screen
      }
      if (observer && !onScreen.has(span)) continue;
      const text = span.dataset.obfuscated;
      // A span longer than what is left of the budget changes only its start.
      const count = Math.min(text.length, left);
      left -= count;
      let scrambled = "";
      for (let i = 0; i < count; i++)
        scrambled += text[i] === " " ? " " : glyphs[Math.floor(Math.random() * glyphs.length)];
      span.textContent = scrambled + text.slice(count);
      if (left === 0) break;
    }
    for (const span of onScreen) if (!span.isConnected) onScreen.delete(span);
  };
  const timer = setInterval(redraw, intervalMs);
  signal?.addEventListener(
    "abort",
    () => {
      clearInterval(timer);
      observer?.disconnect();
    },
    { once: true },
  );
}
