# Sourced by the scripts that run Node (scripts/test, scripts/examples,
# tests/e2e/run, bench/browser/run): one way to get Node and one way to install
# a folder's npm packages.

# The Debian packages for Node and npm that are missing, one a line: Debian's
# Node only where none is installed (a newer one may be).
nodePackages() {
  command -v node >/dev/null || echo nodejs
  command -v npm >/dev/null || echo npm
}

# npmInstall [FOLDER]: the npm packages of every JavaScript folder (one
# workspace, see package.json at the top), or of FOLDER alone when it is apart
# from the workspace, exactly as its lock file pins them, from npm's cache
# where it can; installed again only when the lock file has changed since the
# last install. Run from the repository's top folder.
npmInstall() {
  local folder="${1:-.}"
  if ! cmp -s "$folder/package-lock.json" "$folder/node_modules/.installed-lock"; then
    npmCi "$folder"
    cp "$folder/package-lock.json" "$folder/node_modules/.installed-lock"
  fi
}

# npmCi FOLDER: `npm ci` there, said before and after (npm itself prints
# nothing for its first half minute or more while it downloads).
npmCi() {
  local started=$SECONDS where="${1%/}"
  echo "npm ci in ${where}: installing the npm packages its package-lock.json pins ($(date -u +%H:%M:%S) UTC)"
  (cd "$1" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
  echo "npm ci in ${where}: done in $((SECONDS - started)) s"
}
