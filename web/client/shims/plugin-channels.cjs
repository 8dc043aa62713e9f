// Stands in for minecraft-protocol's client/pluginChannels.js in a page bundle
// (quayline-client/esbuild), with the same API (registerChannel,
// unregisterChannel, writeChannel and an event per registered channel). The
// library reads channels with protodef's interpreter over the protocol's
// shared types as JSON; here the named types are the compiled readers and
// writers the page already has for the play state, so that the JSON stays out
// of the bundle. A type the client never reads (or never writes) in play has no
// reader (or writer) here, and a channel that uses it that way fails, saying so.
"use strict";
const { ProtoDef } = require("protodef");
const nbt = require("prismarine-nbt");
const minecraft = require("minecraft-protocol/src/datatypes/minecraft");
const debug = require("debug")("minecraft-protocol");
const { channelTypes } = require("./serializer.cjs");
const minecraftData = require("minecraft-data");

module.exports = function pluginChannels(client, options) {
  const version = minecraftData(options.version).version;
  const channels = [];
  const proto = new ProtoDef(options.validateChannelProtocol ?? true);
  nbt.addTypesToInterpreter("big", proto);
  proto.addTypes(minecraft);
  for (const [name, functions] of Object.entries(channelTypes(options.version)))
    if (!proto.types[name]) proto.addType(name, functions);
  proto.addType("registerarr", [readDumbArr, writeDumbArr, sizeOfDumbArr]);

  client.registerChannel = registerChannel;
  client.unregisterChannel = unregisterChannel;
  client.writeChannel = writeChannel;

  // 1.13-pre3 (385) added the login plugin messages and namespaced channel names.
  const above385 = version.version >= 385;
  if (above385) client.on("login_plugin_request", onLoginPluginRequest);
  const channelNames = above385 ? ["minecraft:register", "minecraft:unregister"] : ["REGISTER", "UNREGISTER"];

  client.registerChannel(channelNames[0], ["registerarr", []]);
  client.registerChannel(channelNames[1], ["registerarr", []]);

  function registerChannel(name, parser, custom) {
    if (custom) client.writeChannel(channelNames[0], [name]);
    if (parser) proto.addType(name, parser);
    channels.push(name);
    if (channels.length === 1) client.on("custom_payload", onCustomPayload);
  }

  function unregisterChannel(channel, custom) {
    if (custom) client.writeChannel(channelNames[1], [channel]);
    const index = channels.indexOf(channel);
    if (index !== -1) {
      proto.types[channel] = undefined;
      channels.splice(index, 1);
      if (channels.length === 0) client.removeListener("custom_payload", onCustomPayload);
    }
  }

  function onCustomPayload(packet) {
    if (!channels.includes(packet.channel)) return;
    if (proto.types[packet.channel]) {
      try {
        packet.data = proto.parsePacketBuffer(packet.channel, packet.data).data;
      } catch (error) {
        client.emit("error", error);
        return;
      }
    }
    debug(`read custom payload ${packet.channel} ${packet.data}`);
    client.emit(packet.channel, packet.data);
  }

  // A login plugin request is answered as not understood, as the game's own client does.
  function onLoginPluginRequest(packet) {
    client.write("login_plugin_response", { messageId: packet.messageId });
  }

  function writeChannel(channel, params) {
    debug(`write custom payload ${channel} ${params}`);
    client.write("custom_payload", { channel, data: proto.createPacketBuffer(channel, params) });
  }

  // The register channels' payload: channel names, each ended by a zero byte but the last.
  function readDumbArr(buffer, offset) {
    const result = { value: [], size: 0 };
    while (offset < buffer.length) {
      const item =
        buffer.indexOf(0x0, offset) === -1
          ? this.read(buffer, offset, "restBuffer", {})
          : this.read(buffer, offset, "cstring", {});
      result.size += item.size;
      result.value.push(item.value.toString());
      offset += item.size;
    }
    return result;
  }

  function writeDumbArr(value, buffer, offset) {
    for (const name of value) offset = proto.write(name, buffer, offset, "cstring");
    return offset;
  }

  function sizeOfDumbArr(value) {
    return value.reduce((total, name) => total + this.sizeOf(name, "cstring", {}), 0);
  }
};
