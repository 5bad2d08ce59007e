#!/usr/bin/env bash
# Runs inside dbus-run-session: Xvfb on a display it picks itself and the accessibility bus, then
# writes DISPLAY and the session bus address to $1 and stays until its standard input closes.
# $2: how many seconds each of Xvfb and the accessibility bus may take to come up.
set -u
out=$1
limit=${2:-30}
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait; exit 0; }
trap cleanup TERM INT EXIT
exec 3> "$out.display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp > "$out.xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
end=$((SECONDS + limit))
while [ ! -s "$out.display" ] && [ "$SECONDS" -lt "$end" ]; do
  sleep 0.02
done
export DISPLAY=":$(tr -d '\n' < "$out.display")"
/usr/libexec/at-spi-bus-launcher --launch-immediately > "$out.atspi.log" 2>&1 &
pids+=($!)
# The accessibility bus answers once it is up; applications started after that are seen.
end=$((SECONDS + limit))
until dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
    > /dev/null 2>&1 || [ "$SECONDS" -ge "$end" ]; do
  sleep 0.02
done
{
  echo "DISPLAY=$DISPLAY"
  echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
} > "$out.tmp"
mv "$out.tmp" "$out"
cat > /dev/null
