#!/usr/bin/env bash
# Runs the real-browser test in headless Chromium.
#   run.sh SERVER_BINARY APP_SIM_BINARY WORK_FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server=$1 sim=$2 work=$3
exec "$here/node_run.sh" "$work" "$here/browser_test.js" --server "$server" --sim "$sim" --out "$work"
