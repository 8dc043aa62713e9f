// Server list: pings every address the player typed through the bridge and draws each answer as the
// game's multiplayer screen does: favicon, MOTD in its colours, players with their names, version
// and latency.
import { createBridge, errorText, mountBridgePanel } from "../shared/bridge-panel.js";
import { parseAddress, formatAddress } from "quayline-client/address";
import { toNodes, toPlainText, animateObfuscated } from "quayline-client/text";

const storageKey = "quayline-example-servers";
const defaultIcon =
  "data:image/svg+xml," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" fill="#6b4a2b"/>' +
      '<rect y="0" width="16" height="5" fill="#4c9a2a"/><text x="8" y="13" font-size="8" text-anchor="middle" fill="#ddd">?</text></svg>',
  );

const bridge = createBridge();
const form = document.getElementById("servers-form");
const addressesInput = document.getElementById("addresses");
const refresh = document.getElementById("refresh");
const list = document.getElementById("servers");

const fromQuery = new URLSearchParams(location.search).get("servers");
addressesInput.value = fromQuery !== null ? fromQuery.split(",").join("\n") : (localStorage.getItem(storageKey) ?? "");

let paired = false;
mountBridgePanel(document.getElementById("bridge"), bridge, (status) => {
  paired = status.running && status.paired;
  refresh.disabled = !paired;
});

let current = null; // the AbortController of the refresh in progress
form.addEventListener("submit", (event) => {
  event.preventDefault();
  if (!paired) return;
  current?.abort();
  current = new AbortController();
  const addresses = addressesInput.value
    .split("\n")
    .map((line) => line.trim())
    .filter(Boolean);
  localStorage.setItem(storageKey, addresses.join("\n"));
  refreshAll(addresses, current.signal);
});

// Each ping holds one of the bridge's 32 relays for a moment: pingAll runs a few at a time (the
// kit's pingConcurrency, 6), which leaves room for other tabs and games, and shows each as it ends.
async function refreshAll(addresses, signal) {
  list.replaceChildren();
  const entries = addresses.map((address) => {
    const entry = createEntry(address);
    list.appendChild(entry.element);
    return entry;
  });
  const pinged = [];
  for (const entry of entries) {
    try {
      const { host, port } = parseAddress(entry.address);
      entry.parts.address.textContent = formatAddress({ host, port });
      pinged.push({ host, port, entry });
    } catch (error) {
      showFailure(entry, error);
    }
  }
  try {
    await bridge.pingAll(pinged, {
      signal,
      onResult: ({ status, error }, index) => {
        if (status) showStatus(pinged[index].entry, status);
        else showFailure(pinged[index].entry, error);
      },
    });
  } catch {
    // a newer refresh took over (the signal aborted)
  }
}

function createEntry(address) {
  const element = document.createElement("li");
  element.className = "server";
  element.dataset.state = "pinging";
  element.innerHTML = `
    <img class="icon" alt="" width="64" height="64">
    <div class="name"></div>
    <div class="meta"><span class="players"></span> <span class="latency"></span></div>
    <div class="motd">Pinging…</div>
    <div class="players-list"><span class="version"></span> <span class="sample"></span> <span class="address"></span></div>`;
  const parts = Object.fromEntries(
    ["icon", "name", "players", "latency", "motd", "version", "sample", "address"].map((name) => [
      name,
      element.querySelector("." + name),
    ]),
  );
  parts.icon.src = defaultIcon;
  parts.name.textContent = address;
  return { address, element, parts };
}

function showFailure({ element, parts }, error) {
  element.dataset.state = "failed";
  if (error?.code) element.dataset.error = error.code;
  element.classList.add("failed");
  parts.motd.textContent = `Can't connect to server: ${errorText(error)}`;
  parts.latency.textContent = "✕";
  parts.latency.dataset.quality = "poor";
}

function showStatus({ element, parts }, status) {
  element.dataset.state = "ok";
  if (typeof status.favicon === "string" && status.favicon.startsWith("data:image/png;base64,")) {
    parts.icon.src = status.favicon;
    element.dataset.favicon = "yes";
  }
  parts.motd.replaceChildren(toNodes(status.description ?? ""));
  const players = status.players ?? {};
  parts.players.textContent = `${players.online ?? "?"}/${players.max ?? "?"}`;
  const names = (players.sample ?? []).map((player) => toPlainText(player.name ?? "")).filter(Boolean);
  parts.sample.textContent = names.length ? `Online: ${names.join(", ")}` : "";
  parts.players.title = names.join("\n");
  parts.version.textContent = status.version?.name ? toPlainText(status.version.name) : "";
  const latency = Math.round(status.latencyMs ?? NaN);
  if (Number.isFinite(latency)) {
    parts.latency.textContent = `${latency} ms`;
    parts.latency.dataset.quality = latency < 150 ? "good" : latency < 300 ? "fair" : "poor";
  }
}

animateObfuscated(list);
