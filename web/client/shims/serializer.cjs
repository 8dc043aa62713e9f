// minecraft-protocol's packet serializer and parser in a page: the same
// protodef streams, over readers and writers the kit's esbuild plugin compiled
// when the page was built (the library compiles them at the first join).
const { Serializer, FullPacketParser } = require("protodef");
const { ProtoDefCompiler, CompiledProtodef } = require("protodef").Compiler;
const { PartialReadError } = require("protodef").utils;
const nbt = require("prismarine-nbt");
const minecraftTypes = require("minecraft-protocol/src/datatypes/compiler-minecraft");
const compiled = require("quayline-client:protocols");

let natives = null;
// The functions the compiled code calls by name: protodef's, the game's and NBT's.
function nativeTypes() {
  if (!natives) {
    const compiler = new ProtoDefCompiler();
    compiler.addTypes(minecraftTypes);
    nbt.addTypesToCompiler("big", compiler);
    natives = {
      read: compiler.readCompiler.native,
      write: compiler.writeCompiler.native,
      sizeOf: compiler.sizeOfCompiler.native,
    };
  }
  return natives;
}

const sharedContexts = new Map();
const protocols = new Map();

function context(version, kind, state) {
  const protocol = compiled[version];
  const maker = protocol?.[kind].states[state];
  if (!maker) throw new Error(`this page was not built with the ${state} packets of game version ${version}`);
  const key = `${version};${kind}`;
  if (!sharedContexts.has(key)) sharedContexts.set(key, protocol[kind].shared(nativeTypes()[kind], PartialReadError));
  return maker(nativeTypes()[kind], PartialReadError, sharedContexts.get(key));
}

function unsupported(what) {
  return new Error(`${what} is not in a page's bundle: a page is a client, with the protocol compiled at build time`);
}

// A client writes toServer packets and reads toClient ones; the other halves are left out.
function protocolFor(state, direction, version) {
  const key = `${state};${direction};${version}`;
  if (!protocols.has(key)) {
    const protocol =
      direction === "toServer"
        ? new CompiledProtodef(context(version, "sizeOf", state), context(version, "write", state), {})
        : new CompiledProtodef({}, {}, context(version, "read", state));
    protocols.set(key, protocol);
  }
  return protocols.get(key);
}

function createSerializer({ state = "handshaking", isServer = false, version, customPackets } = {}) {
  if (isServer) throw unsupported("A server's serializer");
  if (customPackets) throw unsupported("customPackets");
  return new Serializer(protocolFor(state, "toServer", version), "packet");
}

// protodef drops a packet whose fields run past its end, silently; the
// page's parser also says so with a "partial_read" event (the kit's ping
// reports such a status answer as out of protocol).
class PageParser extends FullPacketParser {
  parsePacketBuffer(buffer) {
    try {
      return super.parsePacketBuffer(buffer);
    } catch (error) {
      if (error.partialReadError) this.emit("partial_read", error);
      throw error;
    }
  }
}

function createDeserializer({ state = "handshaking", isServer = false, version, customPackets, noErrorLogging } = {}) {
  if (isServer) throw unsupported("A server's parser");
  if (customPackets) throw unsupported("customPackets");
  return new PageParser(protocolFor(state, "toClient", version), "packet", noErrorLogging);
}

// The named types of a version's play state as protodef's interpreter takes
// them, [read, write, sizeOf], for plugin channels: the readers of what a
// client reads, the writers of what it writes.
function channelTypes(version) {
  const { readCtx } = protocolFor("play", "toClient", version);
  const { writeCtx, sizeOfCtx } = protocolFor("play", "toServer", version);
  const missing = (name, what) => () => {
    throw new Error(
      `this page has no ${what} for the type ${name}: the client never ${what === "reader" ? "reads" : "writes"} it in play`,
    );
  };
  const types = {};
  for (const name of new Set([...Object.keys(readCtx), ...Object.keys(writeCtx)])) {
    types[name] = [
      readCtx[name] ?? missing(name, "reader"),
      writeCtx[name] ?? missing(name, "writer"),
      sizeOfCtx[name] ?? missing(name, "writer"),
    ];
  }
  return types;
}

// The first use of a version's readers and writers costs a browser tens of
// milliseconds (it compiles their code and builds their tables); prepare()
// pays that ahead of a join, one state and direction at a time, in `later`.
const states = ["handshaking", "status", "login", "configuration", "play"];
function prepare(version, later) {
  const steps = states.flatMap((state) =>
    [
      ["toServer", "write"],
      ["toClient", "read"],
    ]
      .filter(([, kind]) => compiled[version]?.[kind].states[state])
      .map(
        ([direction]) =>
          () =>
            protocolFor(state, direction, version),
      ),
  );
  const next = () => {
    if (steps.length) steps.shift()();
    if (steps.length) later(next);
  };
  later(next);
}

module.exports = { createSerializer, createDeserializer, prepare, channelTypes };
