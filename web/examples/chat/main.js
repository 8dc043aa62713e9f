// Chat: logs in to an offline-mode server under a player name, shows the chat and system messages
// the server sends, and sends what the player types.
import { createBridge, errorText, mountBridgePanel } from "../shared/bridge-panel.js";
import { createClient, gameVersions } from "quayline-client/minecraft";
import { parseAddress } from "quayline-client/address";
import { toNodes } from "quayline-client/text";

const bridge = createBridge();
const joinForm = document.getElementById("join");
const sayForm = document.getElementById("say");
const log = document.getElementById("log");
const connectButton = document.getElementById("connect");
const leaveButton = document.getElementById("leave");

const query = new URLSearchParams(location.search);
if (query.has("server")) joinForm.elements.address.value = query.get("server");
if (query.has("name")) joinForm.elements.username.value = query.get("name");
for (const version of gameVersions) joinForm.elements.version.add(new Option(version, version));
if (gameVersions.includes(query.get("version"))) joinForm.elements.version.value = query.get("version");

let usable = false;
let client = null;

mountBridgePanel(document.getElementById("bridge"), bridge, (status) => {
  usable = status.running && status.paired;
  updateButtons();
});

function updateButtons() {
  connectButton.disabled = !usable || client !== null;
  leaveButton.disabled = client === null;
  const inGame = client?.state === "play";
  sayForm.elements.message.disabled = !inGame;
  sayForm.querySelector("button").disabled = !inGame;
}

// Lines wait a moment and go in together: reading the log's scroll position
// forces a layout, so it is read once per batch, not once per line (a timer
// rather than a frame, which background tabs never draw). The log keeps the
// last maxLines lines, and a batch adds at most that many.
const maxLines = 500;
const batchMs = 50;
let pending = [];
// A line from the server (a chat component, plain text included) always goes
// through the renderer, which cuts it to its limits; only the page's own
// messages (addNote) go in as they are.
function addLine(content, kind) {
  if (pending.length === 0) setTimeout(flushLines, batchMs);
  pending.push({ content, kind });
  if (pending.length > 2 * maxLines) pending = pending.slice(-maxLines);
}

function addNote(text, kind) {
  addLine(document.createTextNode(text), kind);
}

function flushLines() {
  const atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  const fragment = document.createDocumentFragment();
  for (const { content, kind } of pending.slice(-maxLines)) {
    const line = document.createElement("p");
    if (kind) line.className = kind;
    line.appendChild(content instanceof Node ? content : toNodes(content));
    fragment.appendChild(line);
  }
  pending = [];
  log.appendChild(fragment);
  while (log.childElementCount > maxLines) log.firstElementChild.remove();
  if (atBottom) log.scrollTop = log.scrollHeight;
}

// A chat component as the server sent it: JSON text (plain text when it is not JSON), or from
// version 1.20.3 on an NBT tag, which the library leaves as { type, value }.
function parseComponent(value) {
  if (typeof value === "object" && value !== null) return fromNbt(value, 0);
  try {
    return JSON.parse(value);
  } catch {
    return value;
  }
}

function fromNbt(tag, depth) {
  if (depth > 64 || typeof tag !== "object" || tag === null) return undefined;
  if (tag.type === "compound") {
    return Object.fromEntries(Object.entries(tag.value ?? {}).map(([key, child]) => [key, fromNbt(child, depth + 1)]));
  }
  if (tag.type === "list")
    return (tag.value?.value ?? []).map((item) => fromNbt({ type: tag.value.type, value: item }, depth + 1));
  return tag.value;
}

joinForm.addEventListener("submit", (event) => {
  event.preventDefault();
  if (!usable || client) return;
  let address;
  try {
    address = parseAddress(joinForm.elements.address.value);
  } catch (err) {
    addNote(err.message, "problem");
    return;
  }
  const { host, port } = address;
  const username = joinForm.elements.username.value.trim();
  const version = joinForm.elements.version.value;
  addNote(`Joining ${host}:${port} as ${username} (game version ${version})…`, "system");
  const game = createClient(bridge, { host, port, username, version, hideErrors: true });
  client = game;
  updateButtons();

  game.on("login", () => {
    addNote(`Joined ${host}:${port}.`, "system");
    updateButtons();
    sayForm.elements.message.focus();
  });
  // The library gives every version's chat as these two events, each message a chat component
  // as JSON text. A system message in the line above the hotbar (position 2) shows as one too.
  game.on("systemChat", ({ formattedMessage }) => addLine(parseComponent(formattedMessage), "system"));
  game.on("playerChat", ({ formattedMessage, plainMessage, senderName, unsignedContent }) => {
    if (formattedMessage) addLine(parseComponent(formattedMessage), "");
    else
      addLine(
        [
          "<",
          parseComponent(senderName),
          "> ",
          unsignedContent ? parseComponent(unsignedContent) : String(plainMessage),
        ],
        "",
      );
  });
  // The kit says how the join goes, and why a game ended (a kick with the server's reason).
  const steps = { connecting: "Connecting…", logging_in: "Logging in…", joining: "Joining the world…" };
  game.on("progress", ({ step }) => addNote(steps[step], "system"));
  game.on("error", (err) => addNote(`Connection problem: ${errorText(err)}`, "problem"));
  game.on("end", () => {
    if (client !== game) return;
    addNote("Left the server.", "system");
    client = null;
    updateButtons();
  });
});

leaveButton.addEventListener("click", () => client?.end("left"));

sayForm.addEventListener("submit", (event) => {
  event.preventDefault();
  const text = sayForm.elements.message.value.trim();
  if (!text || client?.state !== "play") return;
  client.chat(text);
  sayForm.reset();
});
