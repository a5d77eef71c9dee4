#!/usr/bin/env bash
# Runs the dashboard benchmark in headless Chromium, with the browser test's npm packages.
#   run.sh SERVER_BINARY WORK_FOLDER [benchmark options]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server=$1 work=$2
shift 2
exec "$here/../../tests/e2e/browser/node_run.sh" "$work" "$here/dashboard_bench.js" --server "$server" "$@"
