#!/usr/bin/env bash
# The demo on loopback: vornalith-cloud with a fresh store in a temporary folder. It prints the
# bootstrap pairing code of its first administrator and serves until Ctrl-C; the folder goes with it.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cloud="$top/build/cloud/vornalith-cloud"
[ -x "$cloud" ] || { echo "build vornalith-cloud first: ./dev build" >&2; exit 1; }

free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

dir=$(mktemp -d -t vornalith-demo.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

http_port=$(free_port)
turn_port=$(free_port)
url="http://127.0.0.1:$http_port"

"$cloud" --url "$url" --listen "127.0.0.1:$http_port" --turn-port "$turn_port" \
  --data "$dir/vornalith.db" >"$dir/out" 2>"$dir/err" &
pid=$!

# Wait for start-up: its "vornalith cloud on" line, or its end.
for _ in $(seq 1 100); do
  grep -q "^vornalith cloud on" "$dir/out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$dir/out" "$dir/err" >&2; exit 1; }
  sleep 0.1
done
cat "$dir/out"
echo "TURN (UDP and TCP) on 127.0.0.1:$turn_port; store in $dir. Ctrl-C stops the demo."
tail -f "$dir/err" &
wait "$pid"
