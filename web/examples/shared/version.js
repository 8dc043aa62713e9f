// The game version the pages speak. A server list ping works with servers of any version (each
// answers with its own); logging in needs the server's version. Only this version's protocol data
// is bundled (build.mjs).
export const gameVersion = '1.18.2'
