#!/usr/bin/env bash
# The app stand-in against the real server: a wrong token ends it with status 1
# after close code 4401; two library apps exchange their documents through the
# server, and the library is saved.
#   app_sim_test.sh SERVER_BINARY APP_SIM_BINARY
set -euo pipefail
server=$1 sim=$2
home=$(mktemp -d) out=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
token=sim-test-token
VASMID_ADMIN_USER=admin VASMID_ADMIN_PASSWORD=secret-pw VASMID_CLIENT_TOKEN=$token \
  "$server" --home "$home" serve --host 127.0.0.1 --port "$port" >"$out/server.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$home" "$out"' EXIT
for _ in $(seq 100); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/healthz', timeout=1)" 2>/dev/null && break
  sleep 0.1
done
fail() { echo "FAIL: $*"; echo "--- server ---"; tail -20 "$out/server.log"; echo "0 passed, 1 failed"; exit 1; }

status=0
timeout 20 "$sim" --url "ws://127.0.0.1:$port" --token wrong --id x >"$out/refused.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "wrong token: exit status $status, want 1"
grep -qx 'closed x 4401' "$out/refused.log" || fail "wrong token: no close code 4401: $(cat "$out/refused.log")"

timeout 20 "$sim" --url "ws://127.0.0.1:$port" --token "$token" --id lib --apps 2 --library --rate 0 \
  --duration 2 >"$out/library.log" 2>&1 || fail "library run: exit status $?"
for pair in "lib-1 lib-2" "lib-2 lib-1"; do
  set -- $pair
  # Each app receives the other's document, by index answer or by forward.
  grep -q "^recv $1 {\"type\": \"library_docs\", \"docs\": \[.*\"uid\": \"$2-notiz-1\"" "$out/library.log" ||
    fail "$1 did not receive $2-notiz-1: $(cat "$out/library.log")"
done
grep -qx 'closed lib-1 1000' "$out/library.log" || fail "no normal close at the end of --duration"
sleep 1.5  # library.json is written 1 s after a change
python3 - "$home/library.json" <<'PY' || fail "library.json does not hold both documents"
import json, sys
uids = sorted(d["uid"] for d in json.load(open(sys.argv[1])))
sys.exit(0 if uids == ["lib-1-notiz-1", "lib-2-notiz-1"] else 1)
PY
echo "app stand-in: all checks passed"
echo "1 passed, 0 failed"
