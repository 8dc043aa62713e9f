// Stands in for npm debug in a page bundle (quayline-client/esbuild): the game
// library's debug lines go to the console when the page's localStorage "debug"
// names their namespace ("minecraft-protocol", or a pattern with * such as
// "minecraft-*"), as with that package, without its colours and formatters.
"use strict";

function enabled(namespace) {
  let setting = "";
  try {
    setting = globalThis.localStorage?.getItem("debug") ?? "";
  } catch {
    // storage the page may not use
  }
  return setting
    .split(/[\s,]+/)
    .filter((pattern) => pattern && !pattern.startsWith("-"))
    .some((pattern) =>
      new RegExp(`^${pattern.replace(/[.+?^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*?")}$`).test(namespace),
    );
}

module.exports = function createDebug(namespace) {
  const debug = (...args) => {
    if (debug.enabled) globalThis.console.debug(namespace, ...args);
  };
  debug.namespace = namespace;
  debug.enabled = enabled(namespace);
  return debug;
};
