#!/usr/bin/env bash
# The example systemd unit in docs/ passes systemd-analyze verify, with the
# built program in place of the installed one; any complaint fails the test.
# Usage: systemd_unit_test.sh UNIT_FILE SERVER_EXE   (exit 77: skipped)
set -euo pipefail
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#/opt/vasmid-server/bin/vasmid-server#$2#" "$1" >"$dir/vasmid-server.service"
grep -q "^ExecStart=$2 " "$dir/vasmid-server.service" || { echo "ExecStart names no installed program"; exit 1; }
out=$(systemd-analyze verify "$dir/vasmid-server.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
