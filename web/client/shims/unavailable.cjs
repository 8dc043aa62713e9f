// A Node module that a page cannot have (files, processes, the system): any
// function taken from it throws, naming the module and the function, when it is
// called. Loading it alone does nothing, as the game library loads some of
// them for features a page never uses.
"use strict";
module.exports = function unavailable(moduleName) {
  return new Proxy({}, {
    get(_target, name) {
      if (typeof name === "symbol" || name === "__esModule" || name === "then") return undefined;
      return function () {
        throw new Error(`${moduleName}.${name} is not available in a page (Node's "${moduleName}" module has no browser form)`);
      };
    },
  });
};
