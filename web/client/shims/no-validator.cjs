// protodef checks type definitions against JSON schemas (with ajv) as it
// loads them. The protocol data in a page bundle is the game library's own,
// checked where it is made: the page leaves the checker out.
"use strict";
module.exports = class NoValidator {
  addType() {}
  validateType() {}
  validateProtocol() {}
};
