// The stand-ins of Microsoft's, Xbox Live's, the Minecraft and the session
// services (account-services-server.js), started in the test network's
// "internet" namespace under a throwaway certificate authority, and the
// test's control of them. Only Node built-ins and openssl.
//
// API (ES module):
//   accountServiceDns            dnsmasq lines naming every service's host at the stand-in
//                                (pass them to run-in-network.js with --dns)
//   testClientId                 the application id the test builds carry (CMakePresets.json)
//   startAccountServices(network) -> Promise<services>
//       network: currentNetwork() inside run-in-network.js
//       services.caFile           the authority's certificate: SSL_CERT_FILE for the bridge
//       services.scenario(fields) how the services answer from now on (see the server's defaults)
//       services.approve(userCode), services.decline(userCode)   the player at Microsoft's page
//       services.revoke()         Microsoft stops accepting every refresh token issued so far
//       services.secrets()        every token and code the services have issued
//       services.joins()          the session service's joins so far: [{ selectedProfile, serverId }]
//       services.checks()         the game servers' hasJoined questions so far:
//                                 [{ username, serverId, joined }], serverId the hash the server computed
//       services.stop()
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const address = "1.2.3.9";
const controlPort = 8080;
const hosts = [
  "login.microsoftonline.com",
  "user.auth.xboxlive.com",
  "xsts.auth.xboxlive.com",
  "api.minecraftservices.com",
  "sessionserver.mojang.com",
];
export const accountServiceDns = hosts.map((host) => `host-record=${host},${address}`);
export const testClientId = "quayline-test-application-id";

// A certificate authority made for this run, and one certificate for every service signed by it.
function throwawayAuthority() {
  const folder = mkdtempSync(join(tmpdir(), "quayline-ca-"));
  const file = (name) => join(folder, name);
  const openssl = (...args) => execFileSync("openssl", args, { stdio: "ignore" });
  const curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl(
    "req",
    "-x509",
    ...curve,
    "-keyout",
    file("ca.key"),
    "-out",
    file("ca.pem"),
    "-days",
    "1",
    "-subj",
    "/CN=Quayline throwaway test authority",
    "-addext",
    "basicConstraints=critical,CA:TRUE",
    "-addext",
    "keyUsage=critical,keyCertSign",
  );
  openssl("req", ...curve, "-keyout", file("services.key"), "-out", file("services.csr"), "-subj", "/CN=stand-ins");
  writeFileSync(file("services.ext"), `subjectAltName=${hosts.map((host) => `DNS:${host}`).join(",")}\n`);
  openssl(
    "x509",
    "-req",
    "-in",
    file("services.csr"),
    "-CA",
    file("ca.pem"),
    "-CAkey",
    file("ca.key"),
    "-CAcreateserial",
    "-days",
    "1",
    "-out",
    file("services.pem"),
    "-extfile",
    file("services.ext"),
  );
  return { caFile: file("ca.pem"), certFile: file("services.pem"), keyFile: file("services.key") };
}

export async function startAccountServices(network) {
  const { caFile, certFile, keyFile } = throwawayAuthority();
  network.addPublicAddress(address);
  const child = network.spawnIn(
    network.internet,
    process.execPath,
    [join(here, "account-services-server.js"), address, certFile, keyFile, testClientId],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  await new Promise((resolve, reject) => {
    child.stdout.once("data", resolve);
    child.once("exit", (code) => reject(new Error(`the account services' stand-in ended with ${code}`)));
  });
  child.stdout.resume();
  process.on("exit", () => child.kill("SIGKILL"));

  const base = `http://${address}:${controlPort}`;
  const post = async (path, body = {}) => {
    const res = await fetch(base + path, { method: "POST", body: JSON.stringify(body) });
    if (!res.ok) throw new Error(`stand-in ${path}: ${res.status} ${await res.text()}`);
    return res.json();
  };
  const get = async (path) => (await fetch(base + path)).json();
  return {
    caFile,
    scenario: (fields = {}) => post("/scenario", fields),
    approve: (userCode) => post("/approve", { userCode }),
    decline: (userCode) => post("/decline", { userCode }),
    revoke: () => post("/revoke"),
    secrets: () => get("/secrets"),
    joins: () => get("/joins"),
    checks: () => get("/checks"),
    stop: () => child.kill("SIGKILL"),
  };
}
