// Every error code a page can meet, written once: the HTTP statuses the bridge
// answers it with (none: the kit finds it out itself), when it happens, and the
// sentence for the player. The bridge's reply table (src/reply/reply.cpp), the
// BridgeErrorCode union of quayline-client.d.ts, the README's table of codes and
// its table of the wire are checked against this table by test/codes.test.js;
// `node scripts/error-codes.js --write` rewrites the union and the table of
// codes from it. To add a code, add its row here.

export const errorCodes = Object.freeze({
  bridge_unreachable: {
    statuses: [],
    when: "nothing answers on 127.0.0.1:25580",
    hint: "Start Quayline on this computer, then try again.",
  },
  network_permission_denied: {
    statuses: [],
    when: "the browser's permission to reach this computer was refused (where the browser says so)",
    hint: "Your browser blocks this site from reaching Quayline: allow it in the site settings (the icon left of the address), \u201cApps on device\u201d in Chrome or \u201cAccess this device\u201d in Firefox, then try again.",
  },
  permission_pending: {
    statuses: [],
    when: 'a request did not come back while that permission reads "prompt": the browser holds it until the player answers',
    hint: "Your browser is waiting for your answer: allow this site to reach apps on this device in the prompt by the address bar (\u201cApps on device\u201d in Chrome's site settings, \u201cAccess this device\u201d in Firefox's), then try again.",
  },
  https_required: {
    statuses: [],
    when: "the page is plain `http` on another host than this computer (`isSecureContext` is false); the module sends nothing",
    hint: "This site must use https to reach Quayline: open it with https:// (or tell its developer).",
  },
  browser_blocks_bridge: {
    statuses: [],
    when: "the browser itself blocks this secure page's requests to 127.0.0.1 while Quayline runs (Safari and other WebKit browsers treat them as mixed content; the kit tells by Quayline's probe image, which they still load)",
    hint: "This browser does not let websites reach Quayline on this computer (Safari and other WebKit browsers block it): open this site in Chrome, Edge or Firefox, or use the site's page for this computer if it offers one.",
  },
  origin_rejected: {
    statuses: [403],
    when: "the bridge refuses this website (started with `-origin` for another)",
    hint: "Quayline refused this website: if it was started with -origin for another website, restart it without.",
  },
  pairing_required: {
    statuses: [401],
    when: "no token, or one the bridge no longer knows (`status().staleToken`)",
    hint: "Pair this website: enter the 6-digit code shown in the Quayline window.",
    variants: {
      staleToken: {
        when: "a stale token",
        hint: "Quayline no longer knows this website, perhaps because it was paired in another browser (it keeps one browser per website): enter the 6-digit code shown in its window (restart Quayline for a new one).",
      },
    },
  },
  invalid_pairing_code: {
    statuses: [400, 401],
    when: "not six digits (asked nothing), or the wrong code",
    hint: "That is not the code: enter the 6 digits shown in the Quayline window.",
    variants: { notSixDigits: { when: "not six digits", hint: "Enter the 6 digits shown in the Quayline window." } },
  },
  pairing_code_used_up: {
    statuses: [],
    when: "the fifth wrong code this page sent: the code allows 5 attempts",
    hint: "That is not the code either, and this code is now used up: restart Quayline for a new one.",
  },
  pairing_expired: {
    statuses: [429],
    when: "the code was used, is 5 minutes old, or had 5 attempts",
    hint: "Restart Quayline to get a new pairing code.",
  },
  pairing_limit: {
    statuses: [409],
    when: "32 other websites are paired already, or the pairing file has no room left (1 MiB)",
    hint: "Quayline is paired with too many websites: delete bridge-pairings.json beside it and restart it.",
  },
  pairing_save_failed: {
    statuses: [500],
    when: "the bridge could not write its pairing file",
    hint: "Quayline could not save the pairing: make sure its folder is writable, then try again.",
  },
  invalid_address: {
    statuses: [400],
    when: "a host or port the bridge refuses",
    hint: "Check the server address and port.",
  },
  online_mode_server: {
    statuses: [],
    when: "the game server is in online mode (`quayline-client/minecraft`): it asks for a game account",
    hint: "This server is in online mode: it needs a game account, which a page cannot use. Choose a server in offline mode.",
  },
  account_not_allowed: {
    statuses: [403],
    when: "a relay with `account: true` for a website the player has not allowed to use the account",
    hint: "Allow this website to use your game account: ask for the code and enter the one shown in the Quayline window.",
  },
  account_name_mismatch: {
    statuses: [403],
    when: "a relay with `account: true` whose login is in another name or id than the account's",
    hint: "This page logged in under another name than your game account's: reload it and try again.",
  },
  account_version_unsupported: {
    statuses: [400],
    when: "a relay with `account: true` for a game version older than 1.8, or a snapshot",
    hint: "Signing in with your game account needs game version 1.8 or later (no snapshots): choose another version.",
  },
  session_multiplayer_disabled: {
    statuses: [403],
    when: "the game's session service refused the join: multiplayer is off for the account",
    hint: "Multiplayer is turned off for your game account (Xbox privacy settings or parental controls).",
  },
  session_banned: {
    statuses: [403],
    when: "the game's session service refused the join: the account is banned from multiplayer",
    hint: "Your game account is banned from online multiplayer.",
  },
  session_rate_limited: {
    statuses: [429],
    when: "the game's session service refused the join: too many joins",
    hint: "Too many joins in a short time: wait a minute, then try again.",
  },
  session_unavailable: {
    statuses: [502],
    when: "the game's session service failed or did not answer the join in time",
    hint: "The game's login service did not answer: try again in a moment.",
  },
  login_packet_malformed: {
    statuses: [502],
    when: "a login packet that the account relay reads is not what the game protocol says",
    hint: "The server's login was not understood: it may not be a game server of a version Quayline knows.",
  },
  server_key_invalid: {
    statuses: [502],
    when: "the server asked for encryption with a key that is no RSA key of the game's",
    hint: "The server's encryption key was not understood: it may not be a real game server.",
  },
  server_address_unavailable: {
    statuses: [400],
    when: "the name does not resolve",
    hint: "This server address was not found: check its spelling.",
  },
  private_address_not_allowed: {
    statuses: [400],
    when: "it resolves to this computer, a home network or another non-public address",
    hint: "Quayline only connects to servers on the internet, not to this computer or your home network.",
  },
  connection_failed: {
    statuses: [502],
    when: "the bridge could not reach the server (502), or `ping` got no status answer in time",
    hint: "The server did not answer: it may be offline.",
    variants: {
      ping: {
        when: "`ping`",
        hint: "The server did not answer the status ping: it may be offline or not a game server.",
      },
    },
  },
  too_many_connections: {
    statuses: [503],
    when: "32 relays are open (503)",
    hint: "Too many game connections are open: close one, then try again.",
  },
  connection_failed_or_busy: {
    statuses: [],
    when: "a bridge that answers relay refusals as HTTP errors only, which the browser hides (below): 502 or 503",
    hint: "The server did not answer, or too many game connections are open: try again in a moment.",
  },
  relay_overflow: {
    statuses: [],
    when: "the page read more slowly than the server sent, past `readLimit`",
    hint: "The game server sent more than this page could take in, so the connection was closed: try again.",
  },
  online_play_unavailable: {
    statuses: [503],
    when: "this build of Quayline has no Microsoft application id, so it cannot sign in to game accounts",
    hint: "This version of Quayline cannot sign in to a game account: online servers need a release that can. Offline servers work.",
  },
  account_signed_out: {
    statuses: [409],
    when: "no game account is signed in to Quayline (also: Microsoft no longer accepted the saved sign-in)",
    hint: "Sign in to your game account: start the sign-in here, or run quayline -signin.",
  },
  invalid_permission_code: {
    statuses: [400, 401],
    when: "not the code the Quayline window shows for this website (400: not a permission request)",
    hint: "That is not the code: enter the 6 digits the Quayline window shows for this website.",
  },
  permission_expired: {
    statuses: [429],
    when: "no permission code is open for this website: never asked, 5 minutes old, or 5 wrong attempts",
    hint: "Ask again for a code to allow this website, then enter the new code from the Quayline window.",
  },
  account_save_failed: {
    statuses: [500],
    when: "the bridge could not write its account file",
    hint: "Quayline could not save your game account: make sure its folder is writable, then try again.",
  },
  sign_in_declined: {
    statuses: [],
    when: "the player declined the sign-in at Microsoft's page",
    hint: "The sign-in was declined at Microsoft's page. Start it again to sign in.",
  },
  sign_in_expired: {
    statuses: [],
    when: "the sign-in code was not entered in time (15 minutes)",
    hint: "The sign-in code expired before it was entered: start the sign-in again.",
  },
  sign_in_no_game: {
    statuses: [],
    when: "the Microsoft account does not own Minecraft: Java Edition",
    hint: "This Microsoft account does not own Minecraft: Java Edition. Sign in with the account that bought the game.",
  },
  sign_in_no_profile: {
    statuses: [],
    when: "the account owns the game but has no profile (name) yet",
    hint: "This account owns the game but has no profile yet: start the game's launcher once and choose a name, then sign in again.",
  },
  sign_in_child_account: {
    statuses: [],
    when: "Xbox Live refuses a child account (XSTS XErr 2148916238)",
    hint: "Xbox Live refused this child account: an adult must add it to a Microsoft family group and allow it to play online.",
  },
  sign_in_no_xbox_account: {
    statuses: [],
    when: "the Microsoft account has no Xbox profile (XSTS XErr 2148916233)",
    hint: "This Microsoft account has no Xbox profile yet: sign in once at xbox.com to create one, then sign in again.",
  },
  sign_in_xbox_refused: {
    statuses: [],
    when: "Xbox Live refuses the account for another reason (its country, an age check)",
    hint: "Xbox Live refused this account: sign in at xbox.com to see why.",
  },
  sign_in_app_not_allowed: {
    statuses: [],
    when: "the Minecraft services do not accept this build's Microsoft application id yet (their login answers 403)",
    hint: "This version of Quayline is not yet allowed to sign in to Minecraft: online servers need a release that is.",
  },
  sign_in_revoked: {
    statuses: [],
    when: "Microsoft no longer accepts the saved sign-in (password changed, access removed): the account was signed out",
    hint: "Microsoft no longer accepts the saved sign-in: sign in again.",
  },
  sign_in_rate_limited: {
    statuses: [503],
    when: "a sign-in service refused for too many requests",
    hint: "The sign-in services are busy: try again in a few minutes.",
  },
  sign_in_service_error: {
    statuses: [502],
    when: "a Microsoft, Xbox Live or Minecraft service failed, answered out of shape or too much, or not in time",
    hint: "A sign-in service did not answer as expected: try again later.",
  },
  invalid_status_answer: {
    statuses: [],
    when: "`ping`: the server answered the status ping with something out of the game's protocol (past 32,767 characters, a malformed length, not JSON)",
    hint: "The server answered the status ping outside the game's protocol: it is running, but may not be a game server, or is modded or broken.",
  },
  bridge_stopped: {
    statuses: [],
    when: "`quayline-client/minecraft`: the game's connection ended because Quayline stopped",
    hint: "Quayline stopped during the game: start it again, then rejoin.",
  },
  server_closed: {
    statuses: [],
    when: "`quayline-client/minecraft`: the game server closed the connection without saying why",
    hint: "The server closed the connection: rejoin, or try again later.",
  },
  kicked: {
    statuses: [],
    when: "`quayline-client/minecraft`: the game server sent the player away; the hint ends with its reason, as plain text",
    hint: "The server ended the game.",
  },
  network_failed: {
    statuses: [],
    when: "`quayline-client/minecraft`: the game's connection broke while the browser reports no network, or the server sent nothing for 30 seconds",
    hint: "The connection to the server was lost: check this computer's network connection, then rejoin.",
  },
  port_in_use: {
    statuses: [],
    when: "another program answers on 127.0.0.1:25580 in a way the page cannot read (it serves no Quayline probe image)",
    hint: "Another program is using Quayline's address (127.0.0.1:25580): close it, then start Quayline again.",
  },
  start_link_not_registered: {
    statuses: [],
    when: "`start()`: the bridge did not answer within `timeoutMs`, and the page kept the focus after opening `quayline://start`, so the browser asked nothing: no program takes the link (Quayline not installed, or run from the zip)",
    hint: "Quayline does not seem to be installed on this computer: install it, or start it yourself, then try again.",
  },
  start_not_allowed: {
    statuses: [],
    when: "`start()`: the bridge did not answer within `timeoutMs`, though the page lost the focus after opening the link (to the browser's question or a program): the player declined, or Quayline could not start",
    hint: "Quayline did not start: allow your browser to open Quayline when it asks, or start it yourself, then try again.",
  },
  unexpected_reply: {
    statuses: [],
    when: "something other than Quayline answers on 127.0.0.1:25580 (also: an answer that is not the bridge's JSON, or longer than 16 KiB, which the module stops reading)",
    hint: "Something else than Quayline answered on its port: close that program and restart Quayline.",
  },
});

// Codes the bridge sends only to requests the kit never makes (a wrong method
// or path); a page that meets one anyway gets unexpected_reply.
export const bridgeOnlyCodes = Object.freeze({ method_not_allowed: 405, not_found: 404 });
