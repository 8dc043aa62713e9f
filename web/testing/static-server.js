// Serves a folder over plain HTTP for pages under test, e.g. as
// http://localhost:8080 (a loopback page origin, which the bridge accepts over
// http). Only Node built-ins.
//
// API (ES module):
//   serveFolder({ root, port = 8080, files = {}, host, tls }) -> Promise<server>
//       root: the folder served (GET and HEAD; "/" serves index.html).
//       files: extra paths served from memory, { "/page.html": "<!doctype html>..." },
//       taking precedence over the folder.
//       host: the address to listen on; default both 127.0.0.1 and ::1 (so
//       "localhost" works either way).
//       tls: { key, cert } (PEM) to serve https instead.
//       server.origin   "http://localhost:<port>", or the scheme and host given
//       server.close() -> Promise<void>
//   selfSignedTls(host) -> { key, cert }
//       a throwaway key and certificate (PEM) for an IP address, for tls above; browsers
//       under test are told to accept it.
import { createServer as createHttpServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize, sep } from "node:path";

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".map": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

export async function serveFolder({ root, port = 8080, files = {}, host, tls }) {
  const handler = async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
    const wanted = path.endsWith("/") ? `${path}index.html` : path;
    let body = files[wanted];
    if (body === undefined && root) {
      const file = normalize(join(root, wanted));
      if (file === root || file.startsWith(root.endsWith(sep) ? root : root + sep)) {
        body = await readFile(file).catch(() => undefined);
      }
    }
    if (body === undefined || !["GET", "HEAD"].includes(request.method)) {
      response.writeHead(404, { "Content-Type": "text/plain" }).end("not found\n");
      return;
    }
    response.writeHead(200, {
      "Content-Type": types[extname(wanted)] ?? "application/octet-stream",
      "Cache-Control": "no-store",
    });
    response.end(request.method === "HEAD" ? undefined : body);
  };
  const servers = [];
  for (const address of host ? [host] : ["127.0.0.1", "::1"]) {
    const serve = (request, response) => {
      handler(request, response).catch(() => response.writeHead(500).end());
    };
    const server = tls ? createHttpsServer(tls, serve) : createHttpServer(serve);
    await new Promise((done, fail) => {
      server.once("error", fail);
      server.listen(port, address, done);
    });
    servers.push(server);
  }
  const name = !host ? "localhost" : host.includes(":") ? `[${host}]` : host;
  return {
    origin: `${tls ? "https" : "http"}://${name}:${port}`,
    close: () =>
      Promise.all(
        servers.map(
          (server) =>
            new Promise((done) => {
              server.closeAllConnections?.();
              server.close(() => done());
            }),
        ),
      ).then(() => {}),
  };
}

export function selfSignedTls(host) {
  const keys = mkdtempSync(join(tmpdir(), "quayline-tls-"));
  try {
    const [key, cert] = [join(keys, "key.pem"), join(keys, "cert.pem")];
    const subject = ["-subj", `/CN=${host}`, "-addext", `subjectAltName=IP:${host}`];
    const curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"];
    execFileSync(
      "openssl",
      ["req", "-x509", ...curve, "-nodes", "-keyout", key, "-out", cert, "-days", "1", ...subject],
      {
        stdio: "ignore",
      },
    );
    return { key: readFileSync(key), cert: readFileSync(cert) };
  } finally {
    rmSync(keys, { recursive: true, force: true });
  }
}
