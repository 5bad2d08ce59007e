#!/usr/bin/env bash
# The demo on loopback: vornalith-cloud with a fresh store in a temporary folder, which prints the
# bootstrap pairing code of its first administrator; then the desktop service on its test source
# with its local socket only, and `kest --local local screenshot`, whose JSON line and PNG end the
# demo. The folder and the programs go with it.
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
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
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
echo "TURN (UDP and TCP) on 127.0.0.1:$turn_port; store in $dir."

# The desktop service on its test source, reached only through its local socket, and one
# screenshot of it taken by the agent's command line.
kest="$top/build/kest/kest"
for program in "$top/build/client/vornalith" "$top/build/bridge/vornalith-bridge" "$kest"; do
  [ -x "$program" ] || { echo "build $(basename "$program") first: ./dev build" >&2; exit 1; }
done
# The service starts the bridge found next to its own executable.
mkdir "$dir/bin"
ln "$top/build/client/vornalith" "$top/build/bridge/vornalith-bridge" "$dir/bin/" 2>/dev/null ||
  cp "$top/build/client/vornalith" "$top/build/bridge/vornalith-bridge" "$dir/bin/"
service="$dir/bin/vornalith"
mkfifo "$dir/service-stdin"
# The service ends when its standard input does: the fifo stays open while this script runs.
exec 8<>"$dir/service-stdin"
XDG_STATE_HOME="$dir/state" "$service" --config "$dir/client.toml" --test-source --local \
  <"$dir/service-stdin" >"$dir/service.out" 2>"$dir/service.err" &
service_pid=$!
for _ in $(seq 1 200); do
  [ -S "$dir/client.sock" ] && XDG_STATE_HOME="$dir/state" "$kest" --local="$dir/client.toml" ls \
    >/dev/null 2>&1 && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$dir/service.err" >&2; exit 1; }
  sleep 0.1
done
png="$PWD/vornalith-demo.png"
XDG_STATE_HOME="$dir/state" "$kest" --local="$dir/client.toml" local screenshot "$png"
echo "PNG: $png"
