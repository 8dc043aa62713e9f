# Sourced by the scripts that run Node (scripts/test, scripts/examples,
# tests/e2e/run, bench/browser/run): one way to get Node and one way to install
# a folder's npm packages.

# The Debian packages for Node and npm that are missing, one a line: Debian's
# Node only where none is installed (a newer one may be).
nodePackages() {
  command -v node >/dev/null || echo nodejs
  command -v npm >/dev/null || echo npm
}

# npmInstall DIR: DIR's npm packages exactly as its lock file pins them, from
# npm's cache where it can; installed again only when the lock file has changed
# since the last install.
npmInstall() {
  if ! cmp -s "$1/package-lock.json" "$1/node_modules/.installed-lock"; then
    (cd "$1" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
    cp "$1/package-lock.json" "$1/node_modules/.installed-lock"
  fi
}
