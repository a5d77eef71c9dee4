#!/usr/bin/env bash
# Runs the real-browser test: installs playwright-core from the committed lock
# file into the work folder (once per lock file), then drives Chromium.
#   run.sh SERVER_BINARY APP_SIM_BINARY WORK_FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server=$1 sim=$2 work=$3
for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "browser test: $tool is missing (make test-deps installs it)" >&2; exit 1; }
done
chromium=${CHROMIUM:-/usr/bin/chromium}
[ -x "$chromium" ] || { echo "browser test: $chromium is missing (make test-deps installs it)" >&2; exit 1; }

mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.vasmid-package-lock.json"; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/node_modules/.vasmid-package-lock.json"
fi
NODE_PATH="$work/node_modules" CHROMIUM="$chromium" exec node "$here/browser_test.js" \
  --server "$server" --sim "$sim" --out "$work"
