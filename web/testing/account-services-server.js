#!/usr/bin/env node
// Stand-ins of Microsoft's sign-in, Xbox Live, the Minecraft services and the
// game's session service, as their public documentation describes them, for
// tests that must never reach the real ones. Started by account-services.js
// in the test network's "internet" namespace:
//
//   node account-services-server.js ADDRESS CERT KEY CLIENT_ID
//
// HTTPS on ADDRESS:443 for every service (the certificate names them all);
// plain HTTP on ADDRESS:8080 for the test's control (see account-services.js).
// Only Node built-ins.
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";

const [address, certFile, keyFile, clientId] = process.argv.slice(2);

const defaults = {
  name: "Stand_In",
  id: "0123456789abcdef0123456789abcdef",
  codeLifetime: 900, // seconds, as Microsoft's device codes
  interval: 1, // seconds between polls (Microsoft says 5; the tests need no wait)
  xsts: "ok", // ok | no_xbox | child | country
  login: "ok", // ok | forbidden
  profile: "ok", // ok | no_game | no_profile
  join: "ok", // ok | multiplayer_disabled | banned | invalid_token
  rateLimit: [], // hosts answering 429
  malformed: [], // hosts answering 200 with a body that is not JSON
  oversized: [], // hosts answering 200 with 1 MiB of JSON
  silent: [], // hosts that accept the connection and never answer
};
let scenario = { ...defaults };

// Every secret handed out, so that the tests can look for them where they must not be.
const secrets = new Set();
const secret = (kind) => {
  const value = `${kind}.${randomBytes(24).toString("base64url")}`;
  secrets.add(value);
  return value;
};

const deviceCodes = new Map(); // device_code -> { userCode, expires, state: pending|approved|declined }
const microsoftAccess = new Set();
const refreshTokens = new Set();
const xboxUserTokens = new Map(); // token -> uhs
const xstsTokens = new Map(); // token -> uhs
const minecraftTokens = new Set();
const joins = []; // the session service's joins, as a client (the bridge) asks for them
const checks = []; // the game servers' hasJoined questions, each with its server hash
const calls = [];

function userCode() {
  const letters = "BCDFGHJKLMNPQRSTVWXZ";
  return Array.from(randomBytes(8), (byte) => letters[byte % letters.length]).join("");
}

function send(res, status, body) {
  const text = body === undefined ? "" : JSON.stringify(body);
  res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
  res.end(text);
}

function microsoftTokens() {
  const access = secret("MSACCESS");
  const refresh = secret("MSREFRESH");
  microsoftAccess.add(access);
  refreshTokens.add(refresh);
  return {
    token_type: "Bearer",
    scope: "XboxLive.signin offline_access",
    expires_in: 3600,
    access_token: access,
    refresh_token: refresh,
  };
}

function xboxAnswer(token, uhs) {
  const now = new Date();
  return {
    IssueInstant: now.toISOString(),
    NotAfter: new Date(now.getTime() + 16 * 3600e3).toISOString(),
    Token: token,
    DisplayClaims: { xui: [{ uhs }] },
  };
}

const xstsErrors = { no_xbox: 2148916233, country: 2148916235, child: 2148916238 };

function microsoft(req, res, form) {
  if (form.get("client_id") !== clientId) return send(res, 400, { error: "unauthorized_client" });
  if (req.url === "/consumers/oauth2/v2.0/devicecode") {
    if (form.get("scope") !== "XboxLive.signin offline_access") return send(res, 400, { error: "invalid_scope" });
    const deviceCode = secret("DEVICECODE");
    const code = userCode();
    deviceCodes.set(deviceCode, {
      userCode: code,
      expires: Date.now() + scenario.codeLifetime * 1000,
      state: "pending",
    });
    return send(res, 200, {
      device_code: deviceCode,
      user_code: code,
      verification_uri: "https://www.microsoft.com/link",
      expires_in: scenario.codeLifetime,
      interval: scenario.interval,
      message: `To sign in, use a web browser to open the page https://www.microsoft.com/link and enter the code ${code} to authenticate.`,
    });
  }
  if (req.url !== "/consumers/oauth2/v2.0/token") return send(res, 404, { error: "not_found" });
  const grant = form.get("grant_type");
  if (grant === "urn:ietf:params:oauth:grant-type:device_code") {
    const pending = deviceCodes.get(form.get("device_code"));
    if (!pending) return send(res, 400, { error: "bad_verification_code" });
    if (pending.state === "declined") return send(res, 400, { error: "authorization_declined" });
    if (Date.now() > pending.expires) return send(res, 400, { error: "expired_token" });
    if (pending.state === "pending") return send(res, 400, { error: "authorization_pending" });
    deviceCodes.delete(form.get("device_code"));
    return send(res, 200, microsoftTokens());
  }
  if (grant === "refresh_token") {
    const old = form.get("refresh_token");
    if (!refreshTokens.has(old) || form.get("scope") !== "XboxLive.signin offline_access")
      return send(res, 400, {
        error: "invalid_grant",
        error_description: "AADSTS70000: The refresh token was revoked.",
      });
    refreshTokens.delete(old); // Microsoft rotates them
    return send(res, 200, microsoftTokens());
  }
  return send(res, 400, { error: "unsupported_grant_type" });
}

function xboxUser(req, res, body) {
  const ticket = body?.Properties?.RpsTicket ?? "";
  if (
    req.url !== "/user/authenticate" ||
    body.RelyingParty !== "http://auth.xboxlive.com" ||
    body.Properties.AuthMethod !== "RPS" ||
    !ticket.startsWith("d=") ||
    !microsoftAccess.has(ticket.slice(2))
  )
    return send(res, 400, undefined);
  const token = secret("XBLUSER");
  const uhs = randomBytes(8).toString("hex");
  xboxUserTokens.set(token, uhs);
  return send(res, 200, xboxAnswer(token, uhs));
}

function xsts(req, res, body) {
  const user = body?.Properties?.UserTokens?.[0];
  if (
    req.url !== "/xsts/authorize" ||
    body.RelyingParty !== "rp://api.minecraftservices.com/" ||
    body.Properties.SandboxId !== "RETAIL" ||
    !xboxUserTokens.has(user)
  )
    return send(res, 400, undefined);
  if (xstsErrors[scenario.xsts])
    return send(res, 401, {
      Identity: "0",
      XErr: xstsErrors[scenario.xsts],
      Message: "",
      Redirect: "https://start.ui.xboxlive.com/CreateAccount",
    });
  const token = secret("XSTS");
  xstsTokens.set(token, xboxUserTokens.get(user));
  return send(res, 200, xboxAnswer(token, xboxUserTokens.get(user)));
}

function bearer(req) {
  const value = req.headers.authorization ?? "";
  return value.startsWith("Bearer ") ? value.slice(7) : "";
}

function minecraft(req, res, body) {
  if (req.url === "/authentication/login_with_xbox" && req.method === "POST") {
    const match = /^XBL3\.0 x=([^;]+);(.+)$/.exec(body?.identityToken ?? "");
    if (!match || xstsTokens.get(match[2]) !== match[1])
      return send(res, 401, { path: "/authentication/login_with_xbox", errorMessage: "Invalid token" });
    if (scenario.login === "forbidden")
      return send(res, 403, { path: "/authentication/login_with_xbox", errorMessage: "Invalid app registration" });
    const token = secret("MCACCESS");
    minecraftTokens.add(token);
    return send(res, 200, {
      username: "c6a6c6a6-0000-4000-8000-000000000000",
      roles: [],
      access_token: token,
      token_type: "Bearer",
      expires_in: 86400,
    });
  }
  if (!minecraftTokens.has(bearer(req))) return send(res, 401, { path: req.url, errorMessage: "Unauthorized" });
  if (req.url === "/entitlements/mcstore" && req.method === "GET") {
    const items =
      scenario.profile === "no_game"
        ? []
        : [
            { name: "product_minecraft", signature: "eyJ" },
            { name: "game_minecraft", signature: "eyJ" },
          ];
    return send(res, 200, { items, signature: "eyJ", keyId: "1" });
  }
  if (req.url === "/minecraft/profile" && req.method === "GET") {
    if (scenario.profile !== "ok")
      return send(res, 404, {
        path: "/minecraft/profile",
        errorType: "NOT_FOUND",
        error: "NOT_FOUND",
        errorMessage: "The server has not found anything matching the request URI",
      });
    return send(res, 200, { id: scenario.id, name: scenario.name, skins: [], capes: [] });
  }
  return send(res, 404, { path: req.url, error: "NOT_FOUND" });
}

// A game server's check that the player it logs in joined through the session service: the
// profile when a join of that name carried that server hash, else 204 as the real service answers.
function hasJoined(res, query) {
  const username = query.get("username");
  const serverId = query.get("serverId");
  const joined =
    username === scenario.name &&
    joins.some((join) => join.selectedProfile === scenario.id && join.serverId === serverId);
  checks.push({ username, serverId, joined });
  if (!joined) {
    res.writeHead(204);
    return res.end();
  }
  return send(res, 200, { id: scenario.id, name: scenario.name, properties: [] });
}

function session(req, res, body) {
  const url = new URL(req.url, "https://sessionserver.mojang.com");
  if (url.pathname === "/session/minecraft/hasJoined" && req.method === "GET") return hasJoined(res, url.searchParams);
  if (req.url !== "/session/minecraft/join" || req.method !== "POST") return send(res, 404, undefined);
  if (!minecraftTokens.has(body?.accessToken) || scenario.join === "invalid_token")
    return send(res, 403, { error: "ForbiddenOperationException", errorMessage: "Invalid token." });
  if (scenario.join === "multiplayer_disabled")
    return send(res, 403, { error: "InsufficientPrivilegesException", errorMessage: "Multiplayer is disabled." });
  if (scenario.join === "banned")
    return send(res, 403, { error: "UserBannedException", errorMessage: "You are banned from multiplayer." });
  joins.push({ selectedProfile: body.selectedProfile, serverId: body.serverId });
  res.writeHead(204);
  res.end();
}

const services = {
  "login.microsoftonline.com": microsoft,
  "user.auth.xboxlive.com": xboxUser,
  "xsts.auth.xboxlive.com": xsts,
  "api.minecraftservices.com": minecraft,
  "sessionserver.mojang.com": session,
};

const tls = { cert: readFileSync(certFile), key: readFileSync(keyFile) };
const https = createHttpsServer(tls, (req, res) => {
  const host = (req.headers.host ?? "").replace(/:443$/, "");
  calls.push({ host, method: req.method, path: req.url });
  if (scenario.silent.includes(host)) return; // never answers; the socket stays open
  let body = "";
  req.setEncoding("utf8");
  req.on("data", (chunk) => (body += chunk));
  req.on("end", () => {
    if (scenario.rateLimit.includes(host)) return send(res, 429, { error: "TooManyRequestsException" });
    if (scenario.malformed.includes(host)) {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end('{"Token": "unterminated');
    }
    if (scenario.oversized.includes(host)) {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({ padding: "x".repeat(1024 * 1024) }));
    }
    const service = services[host];
    if (!service) return send(res, 404, undefined);
    const type = req.headers["content-type"] ?? "";
    if (type.startsWith("application/x-www-form-urlencoded")) return service(req, res, new URLSearchParams(body));
    let json;
    try {
      json = body ? JSON.parse(body) : undefined;
    } catch {
      return send(res, 400, undefined);
    }
    return service(req, res, json);
  });
});

const control = createHttpServer((req, res) => {
  let body = "";
  req.on("data", (chunk) => (body += chunk));
  req.on("end", () => {
    const input = body ? JSON.parse(body) : {};
    switch (`${req.method} ${req.url}`) {
      case "POST /scenario":
        scenario = { ...defaults, ...input };
        return send(res, 200, scenario);
      case "POST /approve":
      case "POST /decline":
        for (const pending of deviceCodes.values())
          if (pending.userCode === input.userCode) {
            pending.state = req.url === "/approve" ? "approved" : "declined";
            return send(res, 200, {});
          }
        return send(res, 404, { error: "no such user code" });
      case "POST /revoke":
        refreshTokens.clear();
        return send(res, 200, {});
      case "GET /secrets":
        return send(res, 200, [...secrets]);
      case "GET /joins":
        return send(res, 200, joins);
      case "GET /checks":
        return send(res, 200, checks);
      case "GET /calls":
        return send(res, 200, calls);
      default:
        return send(res, 404, {});
    }
  });
});

https.listen(443, address, () =>
  control.listen(8080, address, () => console.log(`account services listening on ${address}`)),
);
