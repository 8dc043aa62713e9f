// An npm registry on loopback for tests that install packages as a website
// developer would, by name: it serves the given package tarballs (npm pack's)
// as published versions and passes every other request on to the registry npm
// is set up with, so that the rest of a project installs as usual. Only Node
// built-ins and npm's own command.
//
// API (ES module):
//   startRegistry({ tarballs, port = 4873 }) -> Promise<registry>
//       tarballs: paths of .tgz files made by npm pack.
//       port: where it listens, on 127.0.0.1 (any free port when taken). A
//       fixed port lets npm's cache answer for what passed through it before
//       (npm keys its cache by URL), so a later install works offline too
//       (with prefer-online and no retries, since a request it cannot pass on
//       is dropped as a network failure); the tarballs given are served
//       uncacheable, so an install gets these.
//       registry.url       "http://127.0.0.1:PORT/", for npm's --registry (npm_config_registry)
//       registry.close() -> Promise<void>
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { gunzipSync } from "node:zlib";

// package/package.json out of an npm tarball (a gzipped tar of 512-byte blocks).
function manifestOf(tarball) {
  const tar = gunzipSync(tarball);
  for (let offset = 0; offset + 512 <= tar.length;) {
    const name = tar
      .subarray(offset, offset + 100)
      .toString("latin1")
      .replace(/\0.*$/s, "");
    const size =
      parseInt(
        tar
          .subarray(offset + 124, offset + 136)
          .toString("latin1")
          .trim(),
        8,
      ) || 0;
    if (name === "package/package.json") return JSON.parse(tar.subarray(offset + 512, offset + 512 + size).toString());
    offset += 512 + Math.ceil(size / 512) * 512;
  }
  throw new Error("no package/package.json in the tarball");
}

export async function startRegistry({ tarballs, port = 4873 }) {
  const upstream = execFileSync("npm", ["config", "get", "registry"], { encoding: "utf8" }).trim().replace(/\/?$/, "/");
  const packages = new Map();
  const files = new Map();
  const server = createServer(async (req, res) => {
    try {
      const path = decodeURIComponent(new URL(req.url, "http://registry").pathname);
      // The packages served here are never cached: npm's cache would answer a later run
      // (prefer-offline) with an earlier tarball of the same name and version.
      if (files.has(path)) {
        res.writeHead(200, { "Content-Type": "application/octet-stream", "Cache-Control": "no-store" });
        res.end(files.get(path));
        return;
      }
      const name = path.slice(1);
      if (packages.has(name)) {
        res.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-store" });
        res.end(JSON.stringify(packages.get(name)(server.address().port)));
        return;
      }
      const answer = await fetch(new URL(req.url.slice(1), upstream), {
        headers: { accept: req.headers.accept ?? "application/json" },
      });
      res.writeHead(answer.status, { "Content-Type": answer.headers.get("content-type") ?? "application/json" });
      res.end(Buffer.from(await answer.arrayBuffer()));
    } catch {
      // Unreachable upstream: a dropped connection, as npm would see the registry itself fail,
      // so that it answers from its cache what it has there.
      res.destroy();
    }
  });
  for (const path of tarballs) {
    const tarball = readFileSync(path);
    const manifest = manifestOf(tarball);
    const file = `/${manifest.name}/-/${manifest.name.split("/").pop()}-${manifest.version}.tgz`;
    files.set(file, tarball);
    const dist = {
      shasum: createHash("sha1").update(tarball).digest("hex"),
      integrity: `sha512-${createHash("sha512").update(tarball).digest("base64")}`,
    };
    packages.set(manifest.name, (port) => ({
      name: manifest.name,
      "dist-tags": { latest: manifest.version },
      versions: {
        [manifest.version]: { ...manifest, dist: { ...dist, tarball: `http://127.0.0.1:${port}${file}` } },
      },
    }));
  }
  await new Promise((resolve, reject) => {
    server.once("error", (error) =>
      error.code === "EADDRINUSE" ? server.listen(0, "127.0.0.1", resolve) : reject(error),
    );
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
