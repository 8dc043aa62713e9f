// The game versions the chat page speaks, newest first: only their protocol
// data is bundled (build.mjs). Logging in needs the server's version; the
// server list's ping works with servers of any version.
export const gameVersions = ["26.1", "1.18.2"];
