#!/usr/bin/env bash
# Runs a command with DISPLAY set to a fresh Xvfb server, which it stops
# afterwards, and without a D-Bus session bus.
# XVFB_SCREEN sets the screen's size and depth (default 1920x1200x24).
set -euo pipefail
tmp=$(mktemp -d)
exec 3> "$tmp/display"
# Keys repeat only after a minute: on a busy machine a key a test holds down
# between two xdotool runs would otherwise repeat ("xset r off" does not
# take on Xvfb).
Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-1920x1200x24}" -nolisten tcp -ardelay 60000 -arinterval 60000 \
  > "$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true; wait $xvfb_pid 2>/dev/null || true; rm -rf "$tmp"' EXIT
# Stopped from outside (a test runner's timeout): still stop Xvfb.
trap 'exit 143' TERM
trap 'exit 130' INT
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "Xvfb did not start:"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
# The fresh display has no D-Bus session bus, and none may be started: libdbus
# (through Qt's accessibility bridge) would fork to autolaunch one, and under
# AddressSanitizer that child can deadlock in the allocator before it execs,
# never exits, and leaves the program that forked it hanging at exit.
export DBUS_SESSION_BUS_ADDRESS=disabled:
"$@"
