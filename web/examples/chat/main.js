// Chat: logs in to a server, under a player name of the player's choosing (offline mode) or with
// the player's game account in Quayline (online mode: "Sign in with Microsoft", then this site's
// permission), shows the chat and system messages the server sends, and sends what the player types.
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
if (query.get("account") === "1") joinForm.elements.useAccount.checked = true;
for (const version of gameVersions) joinForm.elements.version.add(new Option(version, version));
if (gameVersions.includes(query.get("version"))) joinForm.elements.version.value = query.get("version");

let usable = false;
let client = null;

mountBridgePanel(document.getElementById("bridge"), bridge, (status) => {
  const wasUsable = usable;
  usable = status.running && status.paired;
  updateButtons();
  if (usable && !wasUsable) refreshAccount();
});

// ---- the game account: its state in Quayline, the sign-in and this site's permission ----------

const accountState = document.getElementById("account-state");
const signInButton = document.getElementById("sign-in");
const askButton = document.getElementById("ask-permission");
const allowForm = document.getElementById("allow");
let account = null;
let accountPoll = null;

async function refreshAccount() {
  clearTimeout(accountPoll);
  try {
    showAccount(await bridge.account());
  } catch (err) {
    showAccount(null, errorText(err));
  }
}

// Shows the account's state; while the player enters a permission code, looks again every 2 seconds.
function showAccount(state, problem) {
  account = state;
  const name = joinForm.elements.username;
  accountState.replaceChildren();
  const say = (...parts) => accountState.append("Game account: ", ...parts);
  switch (state?.state) {
    case "ready":
      say(`signed in as ${state.name}.`);
      break;
    case "signing_in": {
      // The sign-in page is Microsoft's: only an https address is shown as a link.
      const uri = String(state.signIn?.verificationUri ?? "");
      const link = document.createElement("a");
      link.textContent = uri;
      if (uri.startsWith("https://")) {
        link.href = uri;
        link.target = "_blank";
        link.rel = "noopener";
      }
      say(
        "open ",
        link,
        " and enter the code ",
        Object.assign(document.createElement("strong"), { textContent: state.signIn?.userCode ?? "" }),
        ".",
      );
      break;
    }
    case "not_allowed":
      say(
        state.permissionAsked
          ? "enter the code Quayline shows to let this site use your account."
          : "signed in, not yet for this site.",
      );
      break;
    case "signed_out":
      say("not signed in.", state.error ? ` (${errorText(state.error)})` : "");
      break;
    case "unavailable":
      say("this Quayline cannot sign in to one.");
      break;
    default:
      say(problem ?? "unknown.");
  }
  signInButton.hidden = state?.state !== "signed_out";
  askButton.hidden = state?.state !== "not_allowed" || state.permissionAsked;
  allowForm.hidden = state?.state !== "not_allowed" || !state.permissionAsked;
  if (joinForm.elements.useAccount.checked && state?.state === "ready") name.value = state.name;
  name.disabled = joinForm.elements.useAccount.checked;
  if (state?.state === "not_allowed" && state.permissionAsked) accountPoll = setTimeout(refreshAccount, 2000);
}

async function accountStep(step) {
  try {
    showAccount(await step());
  } catch (err) {
    addNote(`Game account: ${errorText(err)}`, "problem");
    refreshAccount();
  }
}

// signIn() resolves once the player has signed in at Microsoft's page; meanwhile the code is shown.
signInButton.addEventListener("click", () =>
  accountStep(() => bridge.signIn({ onCode: (code) => showAccount({ state: "signing_in", signIn: code }) })),
);
askButton.addEventListener("click", () => accountStep(() => bridge.allowAccount()));
allowForm.addEventListener("submit", (event) => {
  event.preventDefault();
  const code = allowForm.elements.code.value;
  allowForm.reset();
  accountStep(() => bridge.allowAccount(code));
});
joinForm.elements.useAccount.addEventListener("change", () => showAccount(account));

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
  const useAccount = joinForm.elements.useAccount.checked;
  const username = useAccount ? (account?.name ?? "your game account") : joinForm.elements.username.value.trim();
  const version = joinForm.elements.version.value;
  addNote(`Joining ${host}:${port} as ${username} (game version ${version})…`, "system");
  const game = createClient(bridge, { host, port, username, version, account: useAccount, hideErrors: true });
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
