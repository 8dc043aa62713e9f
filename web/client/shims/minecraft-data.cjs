// Stands in for npm minecraft-data in a page bundle (quayline-client/esbuild):
// the game versions the page was built for, with what minecraft-protocol's
// client asks of them. The plugin works the table out at build time from the
// real package.
"use strict";

module.exports = function gameData(table) {
  const byName = {};
  const byProtocol = {};
  for (const [name, { version }] of Object.entries(table)) {
    byName[name] = version;
    (byProtocol[version.version] ??= []).push(version);
  }
  function minecraftData(version) {
    const name = typeof version === "number" ? byProtocol[version]?.[0]?.minecraftVersion : version;
    const entry = Object.prototype.hasOwnProperty.call(table, name) ? table[name] : null;
    if (!entry) return null;
    return {
      type: "pc",
      version: entry.version,
      supportFeature: (feature) =>
        Object.prototype.hasOwnProperty.call(entry.features, feature) ? entry.features[feature] : false,
    };
  }
  minecraftData.versionsByMinecraftVersion = { pc: byName, bedrock: {} };
  minecraftData.postNettyVersionsByProtocolVersion = { pc: byProtocol, bedrock: {} };
  minecraftData.supportedVersions = { pc: Object.keys(table), bedrock: [] };
  return minecraftData;
};
