// protodef's schema checks of type definitions, left out of the browser bundle (build.mjs).
module.exports = class NoValidator {
  addType () {}
  validateType () {}
  validateProtocol () {}
}
