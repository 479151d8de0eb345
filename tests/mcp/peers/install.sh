#!/usr/bin/env bash
# Installs the npm test peers (package.json and package-lock.json beside this script) into DEST,
# once: later calls find the stamp and return at once. Parallel test processes wait on one lock.
# Exits non-zero, with the reason on stderr, when npm or the registry cannot be reached.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dest="${1:?usage: install.sh DEST}"
mkdir -p "$dest"
exec 9>"$dest/.install.lock"
flock 9
want="$(cat "$here/package.json" "$here/package-lock.json" | sha256sum | cut -d' ' -f1)"
if [ -f "$dest/.stamp" ] && [ "$(cat "$dest/.stamp")" = "$want" ] && [ -d "$dest/node_modules" ]; then
  exit 0
fi
# One failed attempt answers for a while, so that every test of a run does not wait on npm again.
if [ -n "$(find "$dest" -maxdepth 1 -name .failed -mmin -10 2>/dev/null)" ]; then
  cat "$dest/.failed" >&2
  exit 1
fi
command -v npm >/dev/null || { echo "install.sh: npm is not installed" | tee "$dest/.failed" >&2; exit 1; }
cp "$here/package.json" "$here/package-lock.json" "$dest/"
cd "$dest"
rm -f .stamp .failed
if ! timeout 240 npm ci --no-audit --no-fund --loglevel=error --fetch-retries=1 >npm.log 2>&1; then
  echo "install.sh: npm ci failed (is the registry reachable?); see $dest/npm.log" | tee .failed >&2
  exit 1
fi
echo "$want" >.stamp
