// Stands in for npm lodash.reduce in a page bundle (quayline-client/esbuild):
// protodef calls it with an accumulator over a type's arguments, an array's
// items or an object's own properties, which takes this much; the package
// brings lodash's whole iteratee machinery.
"use strict";

module.exports = function reduce(collection, iteratee, accumulator) {
  if (collection === null || collection === undefined) return accumulator;
  const isArray = Array.isArray(collection);
  for (const key of Object.keys(collection))
    accumulator = iteratee(accumulator, collection[key], isArray ? Number(key) : key, collection);
  return accumulator;
};
