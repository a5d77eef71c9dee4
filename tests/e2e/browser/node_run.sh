#!/usr/bin/env bash
# Runs a Node script of the browser test or a browser benchmark: installs the
# npm packages of this folder's committed lock file into the work folder (once
# per lock file), then runs the script with them and Debian's Chromium.
#   node_run.sh WORK_FOLDER SCRIPT [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1 script=$2
shift 2
for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "$(basename "$script"): $tool is missing (make test-deps installs it)" >&2; exit 1; }
done
chromium=${CHROMIUM:-/usr/bin/chromium}
[ -x "$chromium" ] || { echo "$(basename "$script"): $chromium is missing (make test-deps installs it)" >&2; exit 1; }

mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.vasmid-package-lock.json"; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/node_modules/.vasmid-package-lock.json"
fi
NODE_PATH="$work/node_modules" CHROMIUM="$chromium" exec node "$script" "$@"
