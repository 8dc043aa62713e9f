// A module that a page cannot have (Node's files, processes and system, or a
// package left out of the bundle): the module itself and any function taken
// from it throw, naming the module and the function, when called. Loading it
// alone does nothing, as the game library loads some of them for features a
// page never uses.
"use strict";
module.exports = function unavailable(moduleName, why = `Node's "${moduleName}" module has no browser form`) {
  return new Proxy(function () {}, {
    get(_target, name) {
      if (typeof name === "symbol" || name === "__esModule" || name === "then") return undefined;
      return function () {
        throw new Error(`${moduleName}.${name} is not available in a page (${why})`);
      };
    },
    apply() {
      throw new Error(`${moduleName} is not available in a page (${why})`);
    },
  });
};
