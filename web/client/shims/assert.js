// Node's assert for a page bundle (quayline-client/esbuild): the checks the
// game library makes of its own options.
class AssertionError extends Error {
  constructor(message) {
    super(message);
    this.name = "AssertionError";
    this.code = "ERR_ASSERTION";
  }
}

function fail(message, fallback) {
  if (message instanceof Error) throw message;
  throw new AssertionError(message ?? fallback);
}

export function ok(value, message) {
  if (!value) fail(message, "The expression evaluated to a falsy value");
}
export function equal(actual, expected, message) {
  if (actual != expected) fail(message, `${actual} == ${expected}`);
}
export function strictEqual(actual, expected, message) {
  if (!Object.is(actual, expected)) fail(message, `${actual} === ${expected}`);
}
export function notStrictEqual(actual, expected, message) {
  if (Object.is(actual, expected)) fail(message, `${actual} !== ${expected}`);
}
const assert = Object.assign((value, message) => ok(value, message), {
  ok,
  equal,
  strictEqual,
  notStrictEqual,
  AssertionError,
});
export { AssertionError };
export default assert;
