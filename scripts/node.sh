# Sourced by the scripts that run Node (scripts/test, scripts/examples,
# tests/e2e/run, bench/browser/run): one way to get Node and one way to install
# a folder's npm packages.

# The Debian packages for Node and npm that are missing, one a line: Debian's
# Node only where none is installed (a newer one may be).
nodePackages() {
  command -v node >/dev/null || echo nodejs
  command -v npm >/dev/null || echo npm
}

# npmInstall: the npm packages of every JavaScript folder (one workspace, see
# package.json at the top) exactly as the one lock file pins them, from npm's
# cache where it can; installed again only when the lock file has changed since
# the last install. Run from the repository's top folder.
npmInstall() {
  if ! cmp -s package-lock.json node_modules/.installed-lock; then
    npm ci --prefer-offline --no-audit --no-fund --loglevel=error
    cp package-lock.json node_modules/.installed-lock
  fi
}
