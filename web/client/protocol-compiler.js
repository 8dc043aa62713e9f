// Build-time half of quayline-client/esbuild: runs the game library's protocol
// compiler (protodef's, with minecraft-protocol's and prismarine-nbt's types)
// in Node and returns the JavaScript source of the readers and writers a
// client needs, so that a page never compiles the protocol as it joins.
//
// A client reads what the server sends (toClient) and writes what it sends
// (toServer), in every state. The types all states share are emitted once per
// version; each state adds only its own, reached from its "packet" type.

const states = ["handshaking", "status", "login", "configuration", "play"];
// Which compilers a client needs, and for which direction.
const kinds = [
  { kind: "read", compiler: "readCompiler", direction: "toClient" },
  { kind: "write", compiler: "writeCompiler", direction: "toServer" },
  { kind: "sizeOf", compiler: "sizeOfCompiler", direction: "toServer" },
];

// The entries protodef's generate() puts in a compiled context, one by one
// (the same rules: context types as given, natives by name, the rest compiled).
function entriesOf(compiler) {
  compiler.scopeStack = [{}];
  const entries = new Map();
  for (const type in compiler.context) entries.set(type, compiler.context[type]);
  for (const type in compiler.types) {
    if (entries.has(type)) continue;
    if (compiler.types[type] === "native") {
      entries.set(type, `native.${type}`);
      continue;
    }
    let code = compiler.compileType(compiler.types[type]);
    if (code.startsWith("ctx")) code = `function () { return ${code}(...arguments) }`;
    if (!isNaN(code)) code = compiler.wrapCode(`  return ${code}`);
    entries.set(type, code);
  }
  return entries;
}

const referencePattern = /\bctx\.([A-Za-z_$][\w$]*)/g;

// The names reachable from "packet": the rest of a context is never called.
function reachable(entries) {
  const seen = new Set();
  const pending = ["packet"];
  while (pending.length) {
    const name = pending.pop();
    if (seen.has(name) || !entries.has(name)) continue;
    seen.add(name);
    for (const [, reference] of entries.get(name).matchAll(referencePattern)) pending.push(reference);
  }
  return seen;
}

// Source of a CommonJS module: for each kind, a "shared" maker and one maker
// per state, each called with (native, PartialReadError[, shared context]).
export function compileProtocol(requireFromLibrary, version) {
  const { ProtoDefCompiler } = requireFromLibrary("protodef").Compiler;
  const nbt = requireFromLibrary("prismarine-nbt");
  const minecraftTypes = requireFromLibrary("./src/datatypes/compiler-minecraft");
  const data = requireFromLibrary("minecraft-data")(version);
  const protocol = data.protocol;

  const parts = [];
  for (const { kind, compiler: which, direction } of kinds) {
    const perState = new Map();
    for (const state of states) {
      if (!protocol[state]?.[direction]) continue;
      const compiler = new ProtoDefCompiler();
      compiler.addTypes(minecraftTypes);
      compiler.addProtocol(protocol, [state, direction]);
      nbt.addTypesToCompiler("big", compiler);
      const entries = entriesOf(compiler[which]);
      const used = reachable(entries);
      perState.set(state, new Map([...entries].filter(([name]) => used.has(name))));
    }
    // Shared: the same code in every state that uses it, calling only shared entries.
    const shared = new Map();
    const differs = new Set();
    for (const entries of perState.values()) {
      for (const [name, code] of entries) {
        if (!shared.has(name)) shared.set(name, code);
        else if (shared.get(name) !== code) differs.add(name);
      }
    }
    for (const name of differs) shared.delete(name);
    for (let changed = true; changed;) {
      changed = false;
      for (const [name, code] of shared) {
        for (const [, reference] of code.matchAll(referencePattern)) {
          const definedSomewhere = [...perState.values()].some((entries) => entries.has(reference));
          if (definedSomewhere && !shared.has(reference)) {
            shared.delete(name);
            changed = true;
            break;
          }
        }
      }
    }
    const object = (entries) =>
      `{\n${[...entries].map(([name, code]) => `${JSON.stringify(name)}: ${code}`).join(",\n")}\n}`;
    const makers = [...perState].map(([state, entries]) => {
      const own = [...entries].filter(([name]) => !shared.has(name));
      return `${JSON.stringify(state)}: (native, PartialReadError, shared) => {\nconst ctx = Object.assign({}, shared, ${object(own)});\nreturn ctx;\n}`;
    });
    parts.push(
      `${kind}: {\nshared: (native, PartialReadError) => {\nconst ctx = ${object(shared)};\nreturn ctx;\n},\nstates: {\n${makers.join(",\n")}\n}\n}`,
    );
  }
  return `module.exports = {\n${parts.join(",\n")}\n};\n`;
}
