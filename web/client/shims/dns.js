// Node's dns for a page bundle (quayline-client/esbuild). The bridge resolves
// names itself and follows the game's SRV records (_minecraft._tcp) for port
// 25565, so a page resolves nothing: lookups fail at once, and the game
// library then connects to the name as typed, which is what the bridge wants.
function notHere(name) {
  const error = new Error(`dns.${name} is not available in a page: the bridge resolves names and SRV records itself`);
  error.code = "ENOTSUP";
  return error;
}

function failing(name) {
  return (...args) => {
    const callback = args.findLast((arg) => typeof arg === "function");
    if (!callback) throw notHere(name);
    queueMicrotask(() => callback(notHere(name)));
  };
}

export const lookup = failing("lookup");
export const resolve = failing("resolve");
export const resolveSrv = failing("resolveSrv");
export const resolve4 = failing("resolve4");
export const resolve6 = failing("resolve6");
export default { lookup, resolve, resolveSrv, resolve4, resolve6 };
