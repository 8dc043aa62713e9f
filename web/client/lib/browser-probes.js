// What a page can learn of the bridge where the browser hides its answers:
// the browser's permission to reach this computer, and the bridge's probe image.

const loopbackHosts = new Set(["localhost", "127.0.0.1", "[::1]"]);

// The browser's local-network permission for reaching 127.0.0.1: "granted",
// "denied", "prompt", or null where the browser has none. Chromium and Firefox
// call it "loopback-network"; Chromium before 145 had one "local-network-access"
// for both loopback and the local network.
export async function localNetworkPermission() {
  const permissions = globalThis.navigator?.permissions;
  // A page on this computer itself is never asked, whatever the setting reads.
  if (!permissions?.query || loopbackHosts.has(globalThis.location?.hostname)) return null;
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await permissions.query({ name })).state;
    } catch {
      // not a permission this browser knows
    }
  }
  return null;
}

// The bridge's probe image: served to any request from this computer, at this
// size, where nothing else of the bridge is readable.
const probeImagePath = "/quayline-probe.png";
const probeImageSize = { width: 3, height: 7 };

// Loads the probe image from `url`: true when Quayline's loaded, false when
// nothing or another image did, null where the page has no images (Node).
export function loadProbeImage(url, timeoutMs) {
  const Image = globalThis.Image;
  if (typeof Image !== "function") return Promise.resolve(null);
  return new Promise((resolve) => {
    const image = new Image();
    const done = (result) => {
      clearTimeout(timer);
      image.onload = image.onerror = null;
      resolve(result);
    };
    const timer = setTimeout(() => done(false), timeoutMs);
    image.onload = () =>
      done(image.naturalWidth === probeImageSize.width && image.naturalHeight === probeImageSize.height);
    image.onerror = () => done(false);
    image.src = `${url}${probeImagePath}?${Date.now()}`;
  });
}
